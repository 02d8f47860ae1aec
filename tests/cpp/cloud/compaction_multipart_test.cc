// A compaction whose merged Nodes table is past one 5 MiB part goes up as a
// multipart upload on every back end, installs, and reads back the same.
#include <gtest/gtest.h>

#include <random>

#include "cloud/backends.h"
#include "cloud/cloud_test_util.h"
#include "storage/lsm/compaction_executor.h"
#include "storage/lsm/compaction_settings.h"
#include "storage/session/writer_session.h"
#include "storage/snapshot/snapshot.h"
#include "storage/store/paths.h"

namespace velk {
namespace {

class CompactionMultipart : public ::testing::TestWithParam<test::Backend> {};

TEST_P(CompactionMultipart, MergedTablePastOnePartInstallsAndReadsBack) {
  std::string skip;
  auto store = GetParam().open(skip);
  if (!store) GTEST_SKIP() << skip;
  const StoreHandle h{store, test::unique_root("compact"), "ns"};
  auto s = WriterSession::open(h);
  ASSERT_TRUE(s.has_value()) << s.error().to_string();

  // Two flushes of about 3 MiB of table each (random hex text compresses to
  // about half), the second overwriting a few nodes of the first: neither
  // table alone is past one part, the merged one is.
  std::mt19937_64 rng(11);
  const uint64_t per_flush = 3000;
  std::vector<std::string> bodies(2 * per_flush);
  auto put = [&](uint64_t i) {
    bodies[i] = test::random_hex(rng, 2048);
    NodeWriteRecord rec{PropertyMap{{"body", Value::str(bodies[i])}}, 0, {}};
    ASSERT_TRUE((*s)->upsert_node("Doc", NodeId(Uuid::from_u64_pair(9, i)), rec).has_value());
  };
  for (uint64_t round = 0; round < 2; ++round) {
    for (uint64_t i = round * per_flush; i < (round + 1) * per_flush; ++i) put(i);
    if (round == 1) {
      for (uint64_t i : {uint64_t{0}, uint64_t{7}}) put(i);
    }
    auto flushed = (*s)->flush((*s)->manifest().schema);
    ASSERT_TRUE(flushed.has_value()) << flushed.error().to_string();
  }
  ASSERT_EQ((*s)->l0_depth(), 2u);

  const CompactionBasis basis = (*s)->compaction_basis();
  auto prepared = execute_compaction(basis, CompactionContext{h, nullptr}, basis.manifest().schema,
                                     compaction_base_bytes(), compaction_level_ratio());
  ASSERT_TRUE(prepared.has_value()) << prepared.error().to_string();
  auto installed = (*s)->install_compaction(std::move(*prepared));
  ASSERT_TRUE(installed.has_value()) << installed.error().to_string();
  EXPECT_EQ(installed->source_ssts_removed, 2u);
  EXPECT_EQ((*s)->l0_depth(), 0u);

  const auto& ssts = (*s)->manifest().ssts;
  ASSERT_EQ(ssts.size(), 1u);
  EXPECT_GT(ssts[0].size_bytes, 5242880u);
  EXPECT_EQ(ssts[0].row_count, 2 * per_flush);
  auto head = store->head(paths::join(h, {std::string_view(ssts[0].path)}));
  ASSERT_TRUE(head.has_value()) << head.error().to_string();
  EXPECT_EQ(head->size, ssts[0].size_bytes);

  s->reset();
  auto reopened = WriterSession::open(h);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  const Snapshot snap = Snapshot::capture(**reopened);
  for (uint64_t i : {uint64_t{0}, uint64_t{7}, per_flush - 1, per_flush, 2 * per_flush - 1}) {
    auto got = snap.lookup_node("Doc", NodeId(Uuid::from_u64_pair(9, i)));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_TRUE(got->has_value()) << i;
    const Value* body = (*got)->properties.get("body");
    ASSERT_TRUE(body && body->as_str());
    EXPECT_EQ(*body->as_str(), bodies[i]) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, CompactionMultipart, ::testing::ValuesIn(test::all_backends()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velk
