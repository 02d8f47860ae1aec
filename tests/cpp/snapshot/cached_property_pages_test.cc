#include "storage/snapshot/cached_property_pages.h"

#include <gtest/gtest.h>

#include "storage/manifest/manifest.h"
#include "storage/store/store_handle.h"

namespace velk {
namespace {

constexpr uint64_t kMiB = 1 << 20;

NodePropertyPageIndexEntry entry(uint32_t property, uint32_t page, uint64_t xxh3) {
  NodePropertyPageIndexEntry e;
  e.property_ordinal = property;
  e.page_ordinal = page;
  e.row_count = 2;
  e.page_xxh3 = xxh3;
  return e;
}

std::shared_ptr<const NodePropertyDecodedPage> page_of(int64_t a, int64_t b) {
  auto p = std::make_shared<NodePropertyDecodedPage>();
  p->push(NodeIdBytes{1}, 0, Value::i64(a));
  p->push(NodeIdBytes{2}, 1, Value::i64(b));
  p->seal();
  return p;
}

TEST(CachedPropertyPages, PagesArePinnedToTheirObjectAndIndexEntry) {
  CacheSet set(CacheSetBudgets{kMiB, kMiB, kMiB, kMiB, kMiB, kMiB, kMiB, kMiB, kMiB});
  const std::string path = "ns/sst/level0/t.npp";
  const CachedPropertyPages object(set, path, 41);
  const auto kept = page_of(1, 2);
  object.keep(entry(3, 7, 100), kept);
  EXPECT_EQ(object.find(entry(3, 7, 100)), kept);

  struct Case {
    const char* what;
    uint64_t digest;
    NodePropertyPageIndexEntry page;
  } misses[] = {
      {"another object written under the same path", 42, entry(3, 7, 100)},
      {"the same place holding other bytes", 41, entry(3, 7, 101)},
      {"another page of the property", 41, entry(3, 8, 100)},
      {"the same page of another property", 41, entry(4, 7, 100)},
  };
  for (const Case& c : misses) {
    EXPECT_EQ(CachedPropertyPages(set, path, c.digest).find(c.page), nullptr) << c.what;
  }
  EXPECT_EQ(CachedPropertyPages(set, "ns/sst/level0/u.npp", 41).find(entry(3, 7, 100)), nullptr);

  // Counted apart from the table row groups that share the budget.
  const CacheStats& s = set.stats();
  EXPECT_EQ(s.get(CacheStats::decoded_property_page_inserts), 1u);
  EXPECT_EQ(s.get(CacheStats::decoded_property_page_hits), 3u);
  EXPECT_EQ(s.get(CacheStats::decoded_property_page_misses), 3u);
  EXPECT_EQ(s.get(CacheStats::decoded_row_group_inserts) + s.get(CacheStats::decoded_row_group_hits) +
                s.get(CacheStats::decoded_row_group_misses),
            0u);
  EXPECT_GE(set.usage(CacheSet::Slot::DecodedRowGroup), kept->charge());

  // A page charged above the budget is not kept.
  CacheSet tight(CacheSetBudgets{kMiB, 300, kMiB, kMiB, kMiB, kMiB, kMiB, kMiB, kMiB});
  const CachedPropertyPages small(tight, path, 41);
  small.keep(entry(0, 0, 1), page_of(5, 6));
  EXPECT_EQ(small.find(entry(0, 0, 1)), nullptr);
}

TEST(CachedPropertyPages, ThePagesObjectOfALiveTableIsLive) {
  CacheSet set(CacheSetBudgets{kMiB, kMiB, kMiB, kMiB, kMiB, kMiB, kMiB, kMiB, kMiB});
  SstDescriptor d;
  d.kind = SstKind::Nodes;
  d.path = "sst/level0/t.parquet";
  d.node_locator.emplace();
  d.node_locator->path = "sst/level0/t.loc";
  d.node_locator->property_pages.emplace();
  d.node_locator->property_pages->path = "sst/level0/t.npp";
  Manifest m;
  m.ssts.push_back(d);
  auto store = StoreHandle::open("memory://ns");
  ASSERT_TRUE(store);
  set.retain_live_paths(*store, m);
  EXPECT_TRUE(set.is_live_path("ns/sst/level0/t.npp"));
  EXPECT_FALSE(set.is_live_path("ns/sst/level0/gone.npp"));
}

}  // namespace
}  // namespace velk
