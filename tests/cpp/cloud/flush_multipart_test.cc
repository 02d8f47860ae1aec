// A flush whose Nodes table is past one 5 MiB part goes up as a multipart
// upload on every back end and reads back.
#include <gtest/gtest.h>

#include <random>

#include "cloud/backends.h"
#include "cloud/cloud_test_util.h"
#include "storage/session/writer_session.h"
#include "storage/snapshot/snapshot.h"
#include "storage/store/paths.h"

namespace velk {
namespace {

class FlushMultipart : public ::testing::TestWithParam<test::Backend> {};

TEST_P(FlushMultipart, LargeNodesTableUploadsInPartsAndReadsBack) {
  std::string skip;
  auto store = GetParam().open(skip);
  if (!store) GTEST_SKIP() << skip;
  const StoreHandle h{store, test::unique_root("flush"), "ns"};
  auto s = WriterSession::open(h);
  ASSERT_TRUE(s.has_value()) << s.error().to_string();

  // Random text compresses little: about 12 MiB of it makes a table well
  // past one part.
  std::mt19937_64 rng(7);
  const uint64_t nodes = 6000;
  std::vector<std::string> bodies;
  for (uint64_t i = 0; i < nodes; ++i) {
    std::string body = test::random_hex(rng, 2048);
    bodies.push_back(body);
    NodeWriteRecord rec{PropertyMap{{"body", Value::str(body)}}, 0, {}};
    ASSERT_TRUE((*s)->upsert_node("Doc", NodeId(Uuid::from_u64_pair(9, i)), rec).has_value());
  }
  auto flushed = (*s)->flush((*s)->manifest().schema);
  ASSERT_TRUE(flushed.has_value()) << flushed.error().to_string();
  ASSERT_TRUE(*flushed);
  const auto& ssts = (*s)->manifest().ssts;
  ASSERT_EQ(ssts.size(), 1u);
  EXPECT_GT(ssts[0].size_bytes, 5242880u);
  auto head = store->head(paths::join(h, {std::string_view(ssts[0].path)}));
  ASSERT_TRUE(head.has_value()) << head.error().to_string();
  EXPECT_EQ(head->size, ssts[0].size_bytes);

  s->reset();
  auto reopened = WriterSession::open(h);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  const Snapshot snap = Snapshot::capture(**reopened);
  for (uint64_t i : {uint64_t{0}, nodes / 2, nodes - 1}) {
    auto got = snap.lookup_node("Doc", NodeId(Uuid::from_u64_pair(9, i)));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_TRUE(got->has_value());
    const Value* body = (*got)->properties.get("body");
    ASSERT_TRUE(body && body->as_str());
    EXPECT_EQ(*body->as_str(), bodies[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, FlushMultipart, ::testing::ValuesIn(test::all_backends()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velk
