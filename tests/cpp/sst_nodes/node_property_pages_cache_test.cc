#include <gtest/gtest.h>

#include <string>

#include "node_property_pages_fixture.h"
#include "node_property_pages_test_util.h"
#include "storage/sst/nodes/node_property_reader_cache.h"

namespace velk {
namespace {

using namespace npp_test;

std::shared_ptr<const NodePropertyPagesReader> reader_with(const std::vector<std::string>& names) {
  std::vector<BuiltProperty> props;
  for (const auto& n : names) props.push_back({n, {{{{nid(1), 0, 0, {}}}}}});
  auto r = NodePropertyPagesReader::open(store_object(build_object(nid(9), 1, props)).source, {});
  EXPECT_TRUE(r) << error_of(r);
  return *r;
}

TEST(NodePropertyReaderCache, WeightAndBudgets) {
  auto r = reader_with({"a", "bb"});
  EXPECT_EQ(NodePropertyReaderCache::weight(*r), 483u);
  EXPECT_EQ(NodePropertyReaderCache::weight(*reader_with({})), 256u);

  NodePropertyReaderCache off(0);
  off.insert("k", r, 483);
  EXPECT_EQ(off.get("k"), nullptr);

  NodePropertyReaderCache cache(1000);
  cache.insert("k", r, 483);
  auto other = reader_with({"c"});
  // Heavier than the budget: refused, and the entry under the same key stays.
  cache.insert("k", other, 1001);
  EXPECT_EQ(cache.get("k"), r);
  EXPECT_EQ(cache.used_bytes(), 483u);
  // Replacing releases the old weight before eviction is considered.
  cache.insert("k", other, 900);
  EXPECT_EQ(cache.get("k"), other);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.used_bytes(), 900u);
  // A second reader that does not fit beside it evicts it.
  cache.insert("j", r, 483);
  EXPECT_EQ(cache.get("k"), nullptr);
  EXPECT_EQ(cache.used_bytes(), 483u);
}

TEST(NodePropertyReaderCache, ThirtyThirdReaderEvictsLeastRecentlyUsed) {
  auto r = reader_with({"a"});
  NodePropertyReaderCache cache(1 << 20);
  for (int i = 0; i < 32; ++i) cache.insert("k" + std::to_string(i), r, 369);
  ASSERT_NE(cache.get("k0"), nullptr);  // k0 becomes the most recent; k1 is now the oldest
  cache.insert("k32", r, 369);
  EXPECT_EQ(cache.size(), 32u);
  EXPECT_EQ(cache.get("k1"), nullptr);
  EXPECT_NE(cache.get("k0"), nullptr);
  EXPECT_NE(cache.get("k32"), nullptr);
  cache.insert("k33", r, 369);
  EXPECT_EQ(cache.get("k2"), nullptr);
}

}  // namespace
}  // namespace velk
