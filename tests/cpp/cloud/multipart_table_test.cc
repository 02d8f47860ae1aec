// A Nodes table past one 5 MiB part, written by a flush or by a compaction,
// goes up as a multipart upload on every back end and reads back.
#include <gtest/gtest.h>

#include <initializer_list>
#include <random>

#include "cloud/backends.h"
#include "cloud/cloud_test_util.h"
#include "storage/lsm/compaction_executor.h"
#include "storage/lsm_base/compaction_settings.h"
#include "storage/session/writer_session.h"
#include "storage/snapshot/snapshot.h"
#include "storage/store/paths.h"

namespace velk {
namespace {

NodeId doc_id(uint64_t i) { return NodeId(Uuid::from_u64_pair(9, i)); }

// Stages node `i` of label Doc with 2 KiB of random hex text as its body;
// the text compresses to about half, so 1000 nodes make about 1 MiB of table.
void stage_doc(WriterSession& s, std::mt19937_64& rng, std::vector<std::string>& bodies, uint64_t i) {
  if (bodies.size() <= i) bodies.resize(i + 1);
  bodies[i] = test::random_hex(rng, 2048);
  NodeWriteRecord rec{PropertyMap{{"body", Value::str(bodies[i])}}, 0, {}};
  ASSERT_TRUE(s.upsert_node("Doc", doc_id(i), rec).has_value());
}

// The session's one table is past one part and is the object it names.
void expect_one_table_past_a_part(const WriterSession& s) {
  const auto& ssts = s.manifest().ssts;
  ASSERT_EQ(ssts.size(), 1u);
  EXPECT_GT(ssts[0].size_bytes, 5242880u);
  auto head = s.store().store->head(paths::join(s.store(), {std::string_view(ssts[0].path)}));
  ASSERT_TRUE(head.has_value()) << head.error().to_string();
  EXPECT_EQ(head->size, ssts[0].size_bytes);
}

// A reopened writer reads back the bodies of the nodes `ids`.
void expect_docs_read_back(const StoreHandle& h, const std::vector<std::string>& bodies,
                           std::initializer_list<uint64_t> ids) {
  auto reopened = WriterSession::open(h);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  const Snapshot snap = Snapshot::capture(**reopened);
  for (uint64_t i : ids) {
    auto got = snap.lookup_node("Doc", doc_id(i));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_TRUE(got->has_value()) << i;
    const Value* body = (*got)->properties.get("body");
    ASSERT_TRUE(body && body->as_str());
    EXPECT_EQ(*body->as_str(), bodies[i]) << i;
  }
}

class FlushMultipart : public ::testing::TestWithParam<test::Backend> {};

TEST_P(FlushMultipart, LargeNodesTableUploadsInPartsAndReadsBack) {
  std::string skip;
  auto store = GetParam().open(skip);
  if (!store) GTEST_SKIP() << skip;
  const StoreHandle h{store, test::unique_root("flush"), "ns"};
  auto s = WriterSession::open(h);
  ASSERT_TRUE(s.has_value()) << s.error().to_string();

  std::mt19937_64 rng(7);
  const uint64_t nodes = 6000;
  std::vector<std::string> bodies;
  for (uint64_t i = 0; i < nodes; ++i) stage_doc(**s, rng, bodies, i);
  auto flushed = (*s)->flush((*s)->manifest().schema);
  ASSERT_TRUE(flushed.has_value()) << flushed.error().to_string();
  ASSERT_TRUE(*flushed);
  expect_one_table_past_a_part(**s);

  s->reset();
  expect_docs_read_back(h, bodies, {0, nodes / 2, nodes - 1});
}

class CompactionMultipart : public ::testing::TestWithParam<test::Backend> {};

TEST_P(CompactionMultipart, MergedTablePastOnePartInstallsAndReadsBack) {
  std::string skip;
  auto store = GetParam().open(skip);
  if (!store) GTEST_SKIP() << skip;
  const StoreHandle h{store, test::unique_root("compact"), "ns"};
  auto s = WriterSession::open(h);
  ASSERT_TRUE(s.has_value()) << s.error().to_string();

  // Two flushes of about 3 MiB of table each, the second overwriting a few
  // nodes of the first: neither table alone is past one part, the merged
  // one is.
  std::mt19937_64 rng(11);
  const uint64_t per_flush = 3000;
  std::vector<std::string> bodies;
  for (uint64_t i = 0; i < per_flush; ++i) stage_doc(**s, rng, bodies, i);
  ASSERT_TRUE((*s)->flush((*s)->manifest().schema).has_value());
  for (uint64_t i = per_flush; i < 2 * per_flush; ++i) stage_doc(**s, rng, bodies, i);
  for (uint64_t i : {0, 7}) stage_doc(**s, rng, bodies, i);
  ASSERT_TRUE((*s)->flush((*s)->manifest().schema).has_value());
  ASSERT_EQ((*s)->l0_depth(), 2u);

  const CompactionBasis basis = (*s)->compaction_basis();
  auto prepared = execute_compaction(basis, CompactionContext{h, nullptr}, basis.manifest().schema,
                                     compaction_base_bytes(), compaction_level_ratio());
  ASSERT_TRUE(prepared.has_value()) << prepared.error().to_string();
  auto installed = (*s)->install_compaction(std::move(*prepared));
  ASSERT_TRUE(installed.has_value()) << installed.error().to_string();
  EXPECT_EQ(installed->source_ssts_removed, 2u);
  EXPECT_EQ((*s)->l0_depth(), 0u);
  expect_one_table_past_a_part(**s);
  EXPECT_EQ((*s)->manifest().ssts[0].row_count, 2 * per_flush);

  s->reset();
  expect_docs_read_back(h, bodies, {0, 7, per_flush - 1, per_flush, 2 * per_flush - 1});
}

INSTANTIATE_TEST_SUITE_P(Backends, FlushMultipart, ::testing::ValuesIn(test::all_backends()),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Backends, CompactionMultipart, ::testing::ValuesIn(test::all_backends()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velk
