#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "range_cache/gate_store.h"
#include "storage/cache_base/store_instance.h"
#include "storage/range_cache/payload_pages.h"
#include "storage/range_cache/range_cache.h"
#include "storage/store/local/local_store.h"
#include "storage/store/memory_store.h"

namespace velk {
namespace {

using namespace std::chrono_literals;
using testing::GateStore;

RangeCache memory_cache(uint64_t ram = 64 << 20, uint64_t page = 262144) {
  RangeCacheSettings s;
  s.namespace_ = "memory-only";
  s.ram_budget_bytes = ram;
  s.max_entry_bytes = std::min<uint64_t>(ram, 4194304);
  s.page_bytes = page;
  auto c = RangeCache::build(s);
  EXPECT_TRUE(c) << c.error().to_string();
  return *c;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

struct Object {
  std::shared_ptr<GateStore> store = std::make_shared<GateStore>();
  std::string data;
  ObjectMeta meta;

  explicit Object(size_t n, std::string path = "ns/sst/obj") : data(pattern(n)) {
    auto p = *ObjectPath::parse(path);
    EXPECT_TRUE(store->put(p, Bytes(data)));
    meta = *store->head(p);
  }
  std::shared_ptr<const PinnedObjectRangeSource> source(std::optional<RangeCache> cache) {
    auto v = object_validator_from_meta(meta);
    return *PinnedObjectRangeSource::create(store, meta, v ? *v : ObjectValidator::immutable_path(), std::move(cache));
  }
};

// Waits until `pred` holds, for at most two seconds.
template <class P>
bool eventually(P pred) {
  for (int i = 0; i < 400 && !pred(); ++i) std::this_thread::sleep_for(5ms);
  return pred();
}

TEST(RangeRead, PagesAreAssembledAndShared) {
  Object obj(1000000);
  RangeCache cache = memory_cache();
  auto src = obj.source(cache);

  auto across = src->read_range(262100, 262200);
  ASSERT_TRUE(across) << across.error().to_string();
  EXPECT_EQ(across->view(), std::string_view(obj.data).substr(262100, 100));
  EXPECT_EQ(obj.store->gets(), 2u);
  EXPECT_EQ(cache.stats().fetched_pages, 2u);

  // Two reads inside one cached page are views of the same buffer.
  auto a = src->read_range(10, 20);
  auto b = src->read_range(100, 300);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->buffer().data(), b->buffer().data());
  EXPECT_EQ(b->view(), std::string_view(obj.data).substr(100, 200));
  EXPECT_EQ(obj.store->gets(), 2u);
  EXPECT_EQ(cache.stats().memory_hits, 2u);

  // The short last page.
  auto tail = src->read_range(999990, 1000000);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->view(), std::string_view(obj.data).substr(999990));

  EXPECT_EQ(src->read_stats().range_reads, 4u);
  EXPECT_EQ(src->read_stats().bytes_returned, 100u + 10 + 200 + 10);
}

TEST(RangeRead, RangeChecksAndEmptyReads) {
  Object obj(15);
  auto src = obj.source(memory_cache());
  auto bad = src->read_range(10, 20);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), StorageError::corrupted("ns/sst/obj", "requested range 10..20 is outside pinned object size 15"));
  EXPECT_EQ(src->read_stats().range_reads, 0u);
  auto empty = src->read_range(15, 15);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(src->read_stats().range_reads, 1u);
  EXPECT_EQ(obj.store->gets(), 0u);
}

TEST(RangeRead, UncachedSourceFetchesExactlyTheRange) {
  Object obj(5000);
  auto src = obj.source(std::nullopt);
  auto r = src->read_range(100, 4000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->view(), std::string_view(obj.data).substr(100, 3900));
  EXPECT_EQ(src->read_stats().store_fetches, 1u);
  EXPECT_EQ(src->read_stats().bytes_fetched, 3900u);
}

TEST(RangeRead, ConcurrentMissesShareOneFetch) {
  Object obj(300000);
  RangeCache cache = memory_cache();
  auto src = obj.source(cache);
  obj.store->hold_start(0);
  std::vector<std::thread> readers;
  std::vector<StorageResult<RangeBytes>> got(8, std::unexpected(StorageError::invariant("unset")));
  for (int i = 0; i < 8; ++i) readers.emplace_back([&, i] { got[i] = src->read_range(i, i + 10); });
  ASSERT_TRUE(eventually([&] { return obj.store->gets() == 1; }));
  std::this_thread::sleep_for(20ms);
  obj.store->release();
  for (auto& t : readers) t.join();
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(got[i]);
    EXPECT_EQ(got[i]->view(), std::string_view(obj.data).substr(i, 10));
  }
  EXPECT_EQ(obj.store->gets(), 1u);
  EXPECT_EQ(cache.stats().authoritative_fetches, 1u);
  EXPECT_EQ(src->read_stats().store_fetches, 1u);
}

TEST(RangeRead, AtMostSixteenPagesInFlight) {
  Object obj(20 * 4096);
  RangeCache cache = memory_cache(64 << 20, 4096);
  auto src = obj.source(cache);
  obj.store->hold_start(0);
  StorageResult<RangeBytes> r = std::unexpected(StorageError::invariant("unset"));
  std::thread reader([&] { r = src->read_range(0, 20 * 4096); });
  ASSERT_TRUE(eventually([&] { return obj.store->gets() == 16; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(obj.store->gets(), 16u);
  obj.store->release();
  reader.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->view(), obj.data);
  EXPECT_EQ(obj.store->gets(), 20u);
}

TEST(RangeRead, WrongLengthCachedValueIsRemovedAndReadUncached) {
  Object obj(10000);
  RangeCache cache = memory_cache(64 << 20, 4096);
  auto src = obj.source(cache);
  const std::string pin = *generation_pin(src->validator()) + fmt::format("@st{:x}", store_instance_id(obj.store));
  const std::string key = immutable_range_key(cache.settings(), {"ns/sst/obj", pin, 0, 4096});
  cache.insert_for_test(key, Bytes("short"));
  auto r = src->read_range(0, 100);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->view(), std::string_view(obj.data).substr(0, 100));
  EXPECT_EQ(obj.store->gets(), 1u);
  EXPECT_EQ(src->read_stats().bytes_fetched, 100u);  // the uncached read of the range itself
  EXPECT_EQ(cache.stats().length_mismatches, 1u);
  // The next read misses and fills the page afresh.
  ASSERT_TRUE(src->read_range(0, 100));
  EXPECT_EQ(cache.stats().fetched_pages, 1u);
}

TEST(RangeRead, StoreFailuresAndForeignGenerations) {
  Object obj(10000);
  RangeCache cache = memory_cache(64 << 20, 4096);
  // A missing object: an object-store failure, no uncached retry.
  auto src = obj.source(cache);
  ASSERT_TRUE(obj.store->delete_object(*ObjectPath::parse("ns/sst/obj")));
  auto missing = src->read_range(0, 10);
  ASSERT_FALSE(missing);
  const auto* os = missing.error().get_if<ObjectStoreError>();
  ASSERT_NE(os, nullptr) << missing.error().to_string();
  EXPECT_EQ(os->store, "pinned-object-range");
  EXPECT_EQ(obj.store->gets(), 1u);

  // Another ETag in the answer is a corruption, cached or not.
  Object other(10000, "ns/sst/other");
  other.store->lie_etag("\"someone-else\"");
  for (auto c : {std::optional<RangeCache>(cache), std::optional<RangeCache>()}) {
    auto s = other.source(c);
    auto r = s->read_range(0, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted) << r.error().to_string();
  }
}

TEST(RangeRead, SeventeenthFetchOfOneSourceWaits) {
  Object obj(17 * 100);
  auto src = obj.source(std::nullopt);
  obj.store->hold_all();
  std::vector<std::thread> readers;
  for (int i = 0; i < 17; ++i) readers.emplace_back([&, i] { (void)src->read_range(i * 100, i * 100 + 50); });
  ASSERT_TRUE(eventually([&] { return obj.store->in_flight() == 16; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(obj.store->gets(), 16u);
  EXPECT_EQ(src->permits()->available(), 0u);
  obj.store->release_all();
  for (auto& t : readers) t.join();
  EXPECT_EQ(obj.store->gets(), 17u);
  EXPECT_EQ(obj.store->max_in_flight(), 16u);
}

TEST(RangeRead, BatchedReadsKeepRequestOrderAndTheFirstError) {
  Object obj(64 * 1024);
  auto src = obj.source(memory_cache(64 << 20, 4096));
  std::vector<ByteRange> ranges;
  for (uint64_t i = 0; i < 12; ++i) ranges.push_back({i * 4096 + 1, i * 4096 + 100});
  ranges.push_back({5, 5});
  ranges.push_back({5, 9});  // a duplicate page
  auto all = src->read_ranges(ranges);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    EXPECT_EQ((*all)[i].view(), std::string_view(obj.data).substr(ranges[i].start, ranges[i].end - ranges[i].start));
  }
  EXPECT_TRUE(src->read_ranges({})->empty());

  // Again, now from memory: the same bytes, no further GET; a range whose
  // second page was never read still fetches it, among resident ones.
  const uint64_t gets = obj.store->gets();
  ranges.push_back({12 * 4096 - 10, 12 * 4096 + 10});
  auto again = src->read_ranges(ranges);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    EXPECT_EQ((*again)[i].view(), std::string_view(obj.data).substr(ranges[i].start, ranges[i].end - ranges[i].start));
  }
  EXPECT_EQ(obj.store->gets(), gets + 1);

  // Request 5 fails slowly, request 9 quickly: request 5's error is reported.
  Object slow(64 * 1024);
  auto s = slow.source(std::nullopt);
  std::vector<ByteRange> reqs;
  for (uint64_t i = 0; i < 12; ++i) reqs.push_back({i * 100, i * 100 + 10});
  reqs[5] = {200, 100};       // reversed
  reqs[9] = {0, 1 << 20};     // beyond the object
  slow.store->hold_start(400);  // request 4 holds up request 5's turn
  StorageResult<std::vector<RangeBytes>> r = std::unexpected(StorageError::invariant("unset"));
  std::thread t([&] { r = s->read_ranges(reqs); });
  std::this_thread::sleep_for(30ms);
  slow.store->release();
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StorageError::corrupted("ns/sst/obj", "requested range 200..100 is outside pinned object size 65536"));
}

TEST(RangeRead, BatchedReadWindowIsSixteen) {
  Object obj(20 * 100);
  auto src = obj.source(std::nullopt);
  obj.store->hold_start(0);
  std::vector<ByteRange> reqs;
  for (uint64_t i = 0; i < 20; ++i) reqs.push_back({i * 100, i * 100 + 10});
  StorageResult<std::vector<RangeBytes>> r = std::unexpected(StorageError::invariant("unset"));
  std::thread t([&] { r = src->read_ranges(reqs); });
  ASSERT_TRUE(eventually([&] { return obj.store->gets() == 16; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(obj.store->gets(), 16u);
  obj.store->release();
  t.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(obj.store->gets(), 20u);
}

// Over a store that hands out its own whole objects, reads are windows of
// the stored bytes: the same bytes as the page road, no page copied into
// the cache, and the pin checked at every read.
TEST(RangeRead, InMemoryObjectsAreReadInPlace) {
  auto mem = InMemoryStore::create();
  Object paged(700000);
  const auto path = *ObjectPath::parse("ns/sst/obj");
  ASSERT_TRUE(mem->put(path, Bytes(paged.data)));
  const ObjectMeta meta = *mem->head(path);
  RangeCache cache = memory_cache(64 << 20, 65536);
  auto in_place = *PinnedObjectRangeSource::create(mem, meta, *object_validator_from_meta(meta), cache);
  auto by_pages = paged.source(cache);
  ASSERT_TRUE(in_place->reads_in_place());
  ASSERT_FALSE(by_pages->reads_in_place());

  const std::vector<ByteRange> ranges = {{0, 1}, {65530, 65540}, {100, 300000}, {699999, 700000}, {0, 700000},
                                         {131072, 196608}, {5, 5}};
  for (const auto& r : ranges) {
    auto a = in_place->read_range(r.start, r.end);
    auto b = by_pages->read_range(r.start, r.end);
    ASSERT_TRUE(a && b) << r.start << ".." << r.end;
    EXPECT_EQ(a->view(), b->view()) << r.start << ".." << r.end;
  }
  auto batched = in_place->read_ranges(ranges);
  auto batched_pages = by_pages->read_ranges(ranges);
  ASSERT_TRUE(batched && batched_pages);
  ASSERT_EQ(batched->size(), ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) EXPECT_EQ((*batched)[i].view(), (*batched_pages)[i].view()) << i;

  // Every window lies in the store's own buffer; nothing entered the cache
  // but the page road's pages.
  const Bytes stored = mem->get(path)->payload;
  auto w = in_place->read_range(10, 20);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->data(), stored.data() + 10);
  EXPECT_EQ(in_place->read_stats().range_reads, 2 * ranges.size() + 1);
  EXPECT_EQ(cache.stats().fetched_pages, paged.store->gets());

  // An object written again under the path is not the pinned one; a
  // window read before stays valid.
  ASSERT_TRUE(mem->put(path, Bytes(pattern(700000).substr(1) + "x")));
  auto stale = in_place->read_range(0, 10);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), StorageError::Kind::ObjectStore) << stale.error().to_string();
  auto stale_batch = in_place->read_ranges(ranges);
  ASSERT_FALSE(stale_batch);
  EXPECT_EQ(stale_batch.error().kind(), StorageError::Kind::ObjectStore) << stale_batch.error().to_string();
  EXPECT_EQ(w->view(), std::string_view(paged.data).substr(10, 10));
}

// Answers every ranged GET one byte short.
class ShortStore final : public testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  ObjectStoreResult<GetResult> get_opts(const ObjectPath& path, const GetOptions& opts) override {
    auto r = inner()->get_opts(path, opts);
    if (r && opts.range && !r->payload.empty()) {
      r->payload = Bytes(std::string(r->payload.view().substr(0, r->payload.size() - 1)));
    }
    return r;
  }
  std::string display() const override { return "ShortStore"; }
};

// A local object's pages are lent from a mapping unless copies are asked
// for, and fetched on the reading thread unless the pool is asked for; every
// road gives the same bytes and the same errors.
TEST(RangeRead, LocalPagesAnswerAlikeOnEveryRoad) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("velk-range-local-{}", ::getpid());
  std::filesystem::remove_all(dir);
  auto local = *LocalFileObjectStore::open(dir.string());
  const std::string data = pattern(700001);
  const auto path = *ObjectPath::parse("ns/sst/obj");
  const auto gone = *ObjectPath::parse("ns/sst/gone");
  ASSERT_TRUE(local->put(path, Bytes(data)));
  ASSERT_TRUE(local->put(gone, Bytes(data)));
  const ObjectMeta meta = *local->head(path);
  const ObjectMeta gone_meta = *local->head(gone);
  const auto validator = *object_validator_from_meta(meta);
  const std::vector<ByteRange> ranges = {{0, 1},           {65530, 65540},   {100, 300000}, {699999, 700001},
                                         {0, 700001},      {262144, 524288}, {5, 5},        {262144, 332144}};
  struct Road {
    bool copied, on_pool;
  };
  const Road roads[] = {{false, false}, {true, true}, {false, true}, {true, false}};
  std::vector<std::vector<std::string>> errors;
  for (const Road road : roads) {
    SCOPED_TRACE(fmt::format("copied {} on pool {}", road.copied, road.on_pool));
    for (const auto& [var, on] : {std::pair{"VELKDB_RANGE_READS_COPIED", road.copied},
                                  std::pair{"VELKDB_RANGE_FETCH_ON_POOL", road.on_pool}}) {
      if (on) ::setenv(var, "1", 1);
      else ::unsetenv(var);
    }
    std::vector<std::string>& failed = errors.emplace_back();
    for (auto cache : {std::optional<RangeCache>(memory_cache(64 << 20, 262144)), std::optional<RangeCache>()}) {
      auto src = *PinnedObjectRangeSource::create(local, meta, validator, cache);
      for (const auto& r : ranges) {
        auto got = src->read_range(r.start, r.end);
        ASSERT_TRUE(got) << r.start << ".." << r.end << ": " << got.error().to_string();
        EXPECT_EQ(got->view(), std::string_view(data).substr(r.start, r.end - r.start)) << r.start << ".." << r.end;
      }
      auto batched = src->read_ranges(ranges);
      ASSERT_TRUE(batched) << batched.error().to_string();
      for (size_t i = 0; i < ranges.size(); ++i) {
        EXPECT_EQ((*batched)[i].view(), std::string_view(data).substr(ranges[i].start, ranges[i].end - ranges[i].start));
      }
      // Within one cache page, and long enough to be mapped uncached too.
      auto one = src->read_range(262144, 332144);
      ASSERT_TRUE(one);
      EXPECT_EQ(one->buffer().is_lent(), !road.copied) << (cache ? "cached" : "uncached");

      // A cache of its own: the pages above would answer from memory.
      std::optional<RangeCache> empty;
      if (cache) empty = memory_cache(64 << 20, 262144);
      auto shorted = *PinnedObjectRangeSource::create(std::make_shared<ShortStore>(local), meta, validator, empty);
      for (const auto& r : ranges) {
        if (auto got = shorted->read_range(r.start, r.end); !got) failed.push_back(got.error().to_string());
      }
    }
    // Another object under the path, and one deleted: refused before any read.
    auto stale = *PinnedObjectRangeSource::create(local, meta, ObjectValidator::etag("\"other\""), std::nullopt);
    auto missing = *PinnedObjectRangeSource::create(local, gone_meta, *object_validator_from_meta(gone_meta),
                                                    memory_cache(64 << 20, 262144));
    if (!road.copied && !road.on_pool) ASSERT_TRUE(local->delete_object(gone));
    for (auto& s : {stale, missing}) {
      auto r = s->read_range(0, 262144);
      ASSERT_FALSE(r);
      failed.push_back(r.error().to_string());
      auto batch = s->read_ranges(ranges);
      ASSERT_FALSE(batch);
      failed.push_back(batch.error().to_string());
    }
  }
  ::unsetenv("VELKDB_RANGE_READS_COPIED");
  ::unsetenv("VELKDB_RANGE_FETCH_ON_POOL");
  EXPECT_EQ(errors[0].size(), 2 * (ranges.size() - 1) + 4);
  for (size_t i = 1; i < errors.size(); ++i) EXPECT_EQ(errors[i], errors[0]) << i;
  std::filesystem::remove_all(dir);
}

TEST(PinnedSource, OpeningRules) {
  auto store = std::make_shared<GateStore>();
  ObjectMeta m;
  m.size = 10;
  EXPECT_EQ(PinnedObjectRangeSource::create(store, m, ObjectValidator::immutable_path(), std::nullopt).error(),
            StorageError::precondition("pinned object range source requires a non-empty location"));
  m.location = *ObjectPath::parse("ns/x");
  EXPECT_EQ(PinnedObjectRangeSource::create(store, m, ObjectValidator::version(""), std::nullopt).error(),
            StorageError::precondition("invalid generation pin for ns/x: invalid immutable range key: object version "
                                       "must not be empty"));
  // Neither version nor ETag: opened uncached as an immutable path.
  auto opened = PinnedObjectRangeSource::open(store, m);
  ASSERT_TRUE(opened);
  EXPECT_FALSE((*opened)->cache());
  EXPECT_EQ((*opened)->validator(), ObjectValidator::immutable_path());

  EXPECT_EQ(store_instance_id(store), store_instance_id(store));
  EXPECT_NE(store_instance_id(store), store_instance_id(std::make_shared<GateStore>()));
}

TEST(PinnedSourceDeathTest, ProcessWideCacheFromTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto open_one = [] {
    auto store = std::make_shared<GateStore>();
    ObjectMeta m;
    m.location = *ObjectPath::parse("ns/x");
    m.size = 10;
    m.e_tag = "e";
    return PinnedObjectRangeSource::open(store, m);
  };
  EXPECT_EXIT(
      {
        setenv("VELKDB_NVME_CACHE_MAX_BYTES", "4096", 1);
        auto a = open_one();
        auto b = open_one();
        const bool ok = !a && !b &&
                        a.error().to_string().find("invalid immutable range cache configuration: "
                                                   "VELKDB_NVME_CACHE_MAX_BYTES requires VELKDB_NVME_CACHE_PATH") !=
                            std::string::npos;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        unsetenv("VELKDB_NVME_CACHE_MAX_BYTES");
        auto a = open_one();
        const bool ok = a && (*a)->cache() && (*a)->cache()->settings().page_bytes == 262144 &&
                        (*a)->cache()->shard_count() == 5;  // the fitted default budget, 22605091
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velk

namespace velk {
namespace {

TEST(PayloadPages, RangesAreCheckedBeforeAnythingIsRead) {
  constexpr uint64_t kMax = ~uint64_t{0};
  Object obj(1000);
  auto src = obj.source(std::nullopt);
  const std::vector<PayloadPageEntry> good = {{0, 10}, {50, 5}, {10, 0}};
  auto pages = read_payload_pages(src, 100, good);
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->size(), 3u);
  EXPECT_EQ((*pages)[1].view(), std::string_view(obj.data).substr(150, 5));
  EXPECT_TRUE((*pages)[2].empty());

  struct Case {
    uint64_t section;
    std::vector<PayloadPageEntry> entries;
    const char* detail;
  };
  const std::vector<Case> cases = {
      {kMax, {{0, 0}, {1, 1}}, "node property absolute payload offset overflows"},
      {kMax - 10, {{5, 10}}, "node property payload range overflows"},
      // Entries 2 and 5 are both bad: entry 2's problem is reported.
      {100, {{0, 1}, {1, 1}, {kMax - 150, 100}, {2, 1}, {3, 1}, {kMax, 1}}, "node property payload range overflows"},
  };
  for (const auto& c : cases) {
    const uint64_t before = obj.store->gets();
    auto r = read_payload_pages(src, c.section, c.entries);
    ASSERT_FALSE(r) << c.detail;
    EXPECT_EQ(r.error(), StorageError::corrupted("<node-property-pages>", c.detail));
    EXPECT_EQ(obj.store->gets(), before);
  }
}

}  // namespace
}  // namespace velk
