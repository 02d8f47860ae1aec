#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "range_cache/gate_store.h"
#include "storage/cache_base/disk_tier.h"
#include "storage/range_cache/range_cache.h"

namespace velk {
namespace {

using testing::GateStore;

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/velk-disk-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// The previous cache of a directory may still be releasing its lock on a
// pool thread when the next one is built.
RangeCacheResult<RangeCache> reopen(const RangeCacheSettings& s) {
  for (int i = 0;; ++i) {
    auto c = RangeCache::build(s);
    if (c || i == 200 || c.error().kind() != RangeCacheError::Kind::DirectoryBusy) return c;
    usleep(10000);
  }
}

RangeCacheSettings disk_settings(const std::string& dir) {
  RangeCacheSettings s;
  s.namespace_ = "test";
  s.disk_path = dir;
  s.ram_budget_bytes = 4 << 20;
  s.disk_capacity_bytes = 8 * 65536;
  s.disk_block_bytes = 65536;
  s.disk_write_buffer_bytes = 16384;
  s.max_entry_bytes = 32768;
  s.page_bytes = 4096;
  return s;
}

struct Object {
  std::shared_ptr<GateStore> store = std::make_shared<GateStore>();
  std::string data;
  ObjectMeta meta;
  explicit Object(size_t n) : data(n, '\0') {
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 7 + 3);
    auto p = *ObjectPath::parse("ns/sst/obj");
    EXPECT_TRUE(store->put(p, Bytes(data)));
    meta = *store->head(p);
  }
  std::shared_ptr<const PinnedObjectRangeSource> source(const RangeCache& c) {
    return *PinnedObjectRangeSource::create(store, meta, *object_validator_from_meta(meta), c);
  }
};

TEST(DiskTier, SurvivesRestartsAndKeepsRemovalsAcrossThem) {
  TempDir dir;
  const DiskTierOptions o{dir.path, 4 * 8192, 8192, 4096};
  {
    auto t = DiskTier::open(o);
    ASSERT_TRUE(t);
    (*t)->insert("a", Bytes("alpha"));
    (*t)->insert("b", Bytes(std::string(3000, 'b')));
    (*t)->insert("c", Bytes("gamma"));
    EXPECT_EQ((*t)->get("a"), Bytes("alpha"));  // served while queued
    (*t)->flush();
    (*t)->remove("c");
  }
  auto t = DiskTier::open(o);
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->get("a"), Bytes("alpha"));
  EXPECT_EQ((*t)->get("b"), Bytes(std::string(3000, 'b')));
  EXPECT_FALSE((*t)->get("c"));
  // Re-inserting a removed key brings it back for good.
  (*t)->insert("c", Bytes("again"));
  (*t)->flush();
  t->reset();
  auto u = DiskTier::open(o);
  EXPECT_EQ((*u)->get("c"), Bytes("again"));
}

TEST(DiskTier, OldestRegionIsReclaimedWhenFull) {
  TempDir dir;
  auto t = DiskTier::open({dir.path, 4 * 8192, 8192, 4096});
  ASSERT_TRUE(t);
  for (int i = 0; i < 40; ++i) (*t)->insert("k" + std::to_string(i), Bytes(std::string(1000, 'x')));
  (*t)->flush();
  EXPECT_FALSE((*t)->get("k0"));
  EXPECT_EQ((*t)->get("k39"), Bytes(std::string(1000, 'x')));
  EXPECT_LE((*t)->entry_count(), 32u);
}

TEST(DiskTier, RangeCacheRestartCountsDiskHitsAndDamageIsAMiss) {
  TempDir dir;
  Object obj(3 * 4096 + 100);
  {
    auto c = reopen(disk_settings(dir.path));
    ASSERT_TRUE(c) << c.error().to_string();
    auto src = obj.source(*c);
    ASSERT_TRUE(src->read_range(0, 3 * 4096 + 100));
    EXPECT_EQ(obj.store->gets(), 4u);  // three pages and the short last page
    // The short last page is never admitted: read again, it is fetched again.
    ASSERT_TRUE(src->read_range(3 * 4096, 3 * 4096 + 100));
    EXPECT_EQ(obj.store->gets(), 5u);
    EXPECT_EQ(c->stats().bypassed_pages, 2u);
    c->flush_disk();
  }
  {
    auto c = reopen(disk_settings(dir.path));
    ASSERT_TRUE(c);
    auto src = obj.source(*c);
    auto r = src->read_range(0, 3 * 4096);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->view(), std::string_view(obj.data).substr(0, 3 * 4096));
    EXPECT_EQ(c->stats().disk_hits, 3u);
    EXPECT_EQ(obj.store->gets(), 5u);
  }
  // Flip one byte of every stored page: each reads as a miss, never as
  // wrong bytes.
  {
    const std::string dev = dir.path + "/velkdb-range-cache.dev";
    std::string content;
    {
      std::ifstream in(dev, std::ios::binary);
      content.assign(std::istreambuf_iterator<char>(in), {});
    }
    for (size_t pos = 0; pos + 4096 <= content.size(); ++pos) {
      if (content.compare(pos, 64, obj.data, 4096, 64) == 0) content[pos + 10] ^= 0x5a;
    }
    std::ofstream out(dev, std::ios::binary | std::ios::trunc);
    out << content;
  }
  auto c = reopen(disk_settings(dir.path));
  ASSERT_TRUE(c);
  auto src = obj.source(*c);
  auto r = src->read_range(4096, 8192);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->view(), std::string_view(obj.data).substr(4096, 4096));
  EXPECT_EQ(c->stats().disk_hits, 0u);
  EXPECT_EQ(obj.store->gets(), 6u);
}

TEST(DiskTier, FilesArePrivate) {
  TempDir dir;
  const std::string sub = dir.path + "/nested/cache";
  {
    auto c = RangeCache::build(disk_settings(sub));
    ASSERT_TRUE(c) << c.error().to_string();
    // A second cache on the same directory finds it busy.
    auto second = RangeCache::build(disk_settings(sub));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), RangeCacheError::Kind::DirectoryBusy);
  }
  auto mode = [](const std::string& p) { return std::filesystem::status(p).permissions(); };
  using std::filesystem::perms;
  EXPECT_EQ(mode(sub), perms::owner_all);
  EXPECT_EQ(mode(sub + "/.velkdb-range-cache.lock"), perms::owner_read | perms::owner_write);
  EXPECT_EQ(mode(sub + "/velkdb-range-cache.dev"), perms::owner_read | perms::owner_write);
}

TEST(DiskTierDeathTest, BusyDirectoryReadsUncached) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  const std::string path = dir.path;
  EXPECT_EXIT(
      {
        // Another holder of the directory, as a second process would be.
        auto held = lock_cache_directory(path);
        setenv("VELKDB_NVME_CACHE_PATH", path.c_str(), 1);
        setenv("VELKDB_NVME_CACHE_MAX_BYTES", "1073741824", 1);
        setenv("VELKDB_RANGE_CACHE_NAMESPACE", "prod", 1);
        Object obj(100);
        auto a = PinnedObjectRangeSource::open(obj.store, obj.meta);
        auto b = PinnedObjectRangeSource::open(obj.store, obj.meta);
        const bool ok = held && a && b && !(*a)->cache() && !(*b)->cache() && (*a)->read_range(0, 10);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velk
