#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "index_test_util.h"
#include "storage/index/paged_index_builder.h"
#include "storage/index/paged_index_reader.h"
#include "storage/store/testing/range_sources.h"

namespace velk {
namespace {

using Map = std::map<std::string, std::string>;

StorageError inv(std::string m) { return StorageError::invariant(m); }

std::string eq_key(uint32_t i) { return fmt::format("value-{:08}", i); }
std::string posting(uint32_t i) { return std::string(16 * (1 + i % 3), char('a' + i % 26)); }

// An equality index over eq_key(i) -> posting(i), for i in [0, n).
std::string build_equality(uint32_t n) {
  PagedIndexBuilder b(PagedIndexKind::Equality);
  for (uint32_t i = 0; i < n; ++i) EXPECT_TRUE(*b.push_external_value(eq_key(i), posting(i)));
  auto s = std::move(b).finish_spooled();
  EXPECT_TRUE(s.has_value());
  return test::object_bytes(*s);
}

class PagedIndexReaderTest : public ::testing::Test {
 protected:
  test::SpoolDir dir_;
};

TEST_F(PagedIndexReaderTest, OneRequestPerLevelAndEachPageOnce) {
  // Keys of 14 bytes: 127 entries of 32 bytes per leaf, 204 separators of
  // 20 bytes per internal page. 60000 keys give 473 leaves, 3 internal pages
  // and a root.
  std::string obj = build_equality(60000);
  PagedIndexHeader h = *PagedIndexHeader::decode(obj, PagedIndexKind::Equality);
  ASSERT_EQ(h.leaf_page_count, 473u);
  ASSERT_EQ(h.page_count, 477u);
  velk::testing::MemoryRangeSource src(obj);
  PagedIndexReader reader(src, 0, PagedIndexKind::Equality);

  // Spread over several leaves and internal pages; duplicates, absent keys,
  // a leaf's greatest key (a separator) and keys past the last separator.
  std::vector<std::string> keys = {eq_key(59999), eq_key(0), eq_key(126), eq_key(126), eq_key(127),
                                   eq_key(30000), "value-", "zzz", eq_key(45000), "value-00000000x"};
  auto r = reader.lookup_batch(keys, std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  Map want;
  for (uint32_t i : {0u, 126u, 127u, 30000u, 45000u, 59999u}) want[eq_key(i)] = posting(i);
  EXPECT_EQ(r->values, want);
  EXPECT_EQ(src.requests(), 3u + 2u);  // depth 3
  std::set<ByteRange> distinct(src.requested().begin(), src.requested().end());
  EXPECT_EQ(distinct.size(), src.requested().size());  // no range read twice
  EXPECT_EQ(r->stats.entry_count, 60000u);
  EXPECT_EQ(r->stats.pages_read, src.range_reads() - 1 - want.size());
  uint64_t value_bytes = 0;
  for (auto& [k, v] : want) value_bytes += v.size();
  EXPECT_EQ(r->stats.external_value_bytes, value_bytes);
  EXPECT_EQ(r->stats.bytes_read, src.range_read_bytes());
  EXPECT_FALSE(r->stats.external_values_truncated);

  // A tree whose root is a leaf: header, root, values.
  std::string small = build_equality(3);
  velk::testing::MemoryRangeSource s2(small);
  auto r2 = PagedIndexReader(s2, 0, PagedIndexKind::Equality).lookup_batch(std::vector{eq_key(1)}, std::nullopt);
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(s2.requests(), 3u);
}

TEST_F(PagedIndexReaderTest, NoKeysReadsTheHeaderOnlyAndV1IsRefused) {
  std::string obj = build_equality(10);
  velk::testing::MemoryRangeSource src(obj);
  PagedIndexReader reader(src, 0, PagedIndexKind::Equality);
  auto r = reader.lookup_batch({}, std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->values.empty());
  EXPECT_EQ(r->stats, (PagedLookupStats{10, 0, 0, 64, 0, false}));
  EXPECT_EQ(src.requests(), 1u);

  src.mutable_bytes()[7] = '1';  // the same object as V1
  EXPECT_EQ(reader.lookup_batch({}, std::nullopt).error(), inv(std::string(kPagedV1Refusal)));
  EXPECT_EQ(PagedIndexReader(src, 0, PagedIndexKind::Unique).lookup_batch({}, std::nullopt).error(),
            inv("paged-index kind mismatch: expected Unique, got Equality"));
}

TEST_F(PagedIndexReaderTest, CapsExternalValues) {
  std::string obj = build_equality(10);
  velk::testing::MemoryRangeSource src(obj);
  PagedIndexReader reader(src, 0, PagedIndexKind::Equality);
  std::vector<std::string> keys = {eq_key(1), eq_key(2)};
  auto zero = reader.lookup_batch(keys, 0);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->values, (Map{{eq_key(1), ""}, {eq_key(2), ""}}));
  EXPECT_TRUE(zero->stats.external_values_truncated);
  EXPECT_EQ(src.requests(), 3u);
  EXPECT_EQ(src.range_reads(), 2u);  // header and root leaf: the values request carried no range

  // A cut value is not checksummed: damage past the cap goes unseen.
  const uint64_t values_start = PagedIndexHeader::decode(obj, PagedIndexKind::Equality)->values_offset;
  src.mutable_bytes()[values_start + 16 + 20] ^= 1;  // inside posting(1), past its first 16 bytes
  auto cut = reader.lookup_batch(std::vector{eq_key(1)}, 16);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->values.at(eq_key(1)), posting(1).substr(0, 16));
  EXPECT_EQ(reader.lookup_batch(std::vector{eq_key(1)}, std::nullopt).error(),
            inv("paged-index external-value checksum mismatch"));
}

TEST_F(PagedIndexReaderTest, DamageGivesItsMessage) {
  std::string obj = build_equality(300);  // three leaves and a root
  ASSERT_EQ(PagedIndexHeader::decode(obj, PagedIndexKind::Equality)->root_page, 3u);
  const size_t leaf0 = 64, root = 64 + 3 * 4096;
  std::vector<std::string> keys = {eq_key(5)};
  struct Case {
    const char* name;
    size_t at;
    char value;
    std::string message;
  };
  const Case cases[] = {
      {"root kind 2", root, 2, "invalid paged-index page kind 2"},
      {"leaf kind 2", leaf0, 2, "invalid paged-index page kind 2"},
      {"root body", root + 100, 'x', "paged-index page checksum mismatch"},
      {"leaf body", leaf0 + 40, 'x', "paged-index page checksum mismatch"},
      {"leaf link", leaf0 + 8, 'x', "paged-index page checksum mismatch"},
  };
  for (const auto& c : cases) {
    velk::testing::MemoryRangeSource src(obj);
    src.mutable_bytes()[c.at] = c.value;
    auto r = PagedIndexReader(src, 0, PagedIndexKind::Equality).lookup_batch(keys, std::nullopt);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), inv(c.message)) << c.name;
  }

  // A page cut short by the object's end.
  PagedIndexBuilder u(PagedIndexKind::Unique);
  ASSERT_TRUE(*u.push_inline_value("k", std::string(16, 'i')));
  auto us = std::move(u).finish_spooled();
  std::string unique(us->page_len, '\0');
  ASSERT_TRUE(us->page_spool.read_at(0, std::span(reinterpret_cast<uint8_t*>(unique.data()), unique.size())).has_value());
  velk::testing::MemoryRangeSource cut(unique.substr(0, unique.size() - 1));
  EXPECT_EQ(PagedIndexReader(cut, 0, PagedIndexKind::Unique).lookup_batch(std::vector<std::string>{"k"}, std::nullopt).error(),
            inv("short paged-index page 0"));

  for (size_t call : {1u, 3u}) {
    velk::testing::MemoryRangeSource drop(obj);
    drop.drop_last_from_call = call;  // the first level, then the values
    auto r = PagedIndexReader(drop, 0, PagedIndexKind::Equality).lookup_batch(keys, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), inv(call == 1 ? "paged range source returned 0 pages for 1 ranges"
                                       : "paged range source returned 0 values for 1 ranges"));
  }
}

// Keeps every page it is given; counts what it answers.
class KeepAll final : public PagedPageStore {
 public:
  std::shared_ptr<const DecodedIndexPage> find(uint64_t start) const override {
    auto it = kept.find(start);
    if (it == kept.end()) return nullptr;
    ++hits;
    return it->second;
  }
  void keep(uint64_t start, std::shared_ptr<const DecodedIndexPage> page) const override { kept[start] = page; }

  mutable std::map<uint64_t, std::shared_ptr<const DecodedIndexPage>> kept;
  mutable size_t hits = 0;
};

TEST_F(PagedIndexReaderTest, KeptPagesAnswerAsReadPages) {
  std::string obj = build_equality(60000);  // depth 3, as above
  velk::testing::MemoryRangeSource plain_src(obj), kept_src(obj);
  const PagedIndexReader plain(plain_src, 0, PagedIndexKind::Equality);
  KeepAll store;
  const PagedIndexReader kept(kept_src, 0, PagedIndexKind::Equality, &store);
  std::mt19937 rng(5);
  std::vector<std::vector<std::string>> batches;
  for (int b = 0; b < 40; ++b) {
    std::vector<std::string> keys;
    const size_t n = 1 + rng() % (b % 4 == 0 ? 50 : 3);
    // Present keys, absent keys between and past them, repeats.
    for (size_t k = 0; k < n; ++k) {
      const uint32_t i = rng() % 60010;
      keys.push_back(rng() % 5 == 0 ? eq_key(i) + "x" : eq_key(i));
      if (rng() % 7 == 0) keys.push_back(keys.back());
    }
    batches.push_back(std::move(keys));
  }
  // Twice over: first filling the store, then answered from it.
  for (int round = 0; round < 2; ++round) {
    for (const auto& keys : batches) {
      auto want = plain.lookup_batch(keys, std::nullopt);
      auto got = kept.lookup_batch(keys, std::nullopt);
      ASSERT_TRUE(want && got);
      EXPECT_EQ(got->values, want->values) << round;
      EXPECT_EQ(got->stats.external_value_bytes, want->stats.external_value_bytes);
    }
  }
  EXPECT_GT(store.hits, 0u);
  // A batch whose pages are all kept reads the header, and its values
  // only where one crosses the end of a kept block.
  const size_t requests = kept_src.requests();
  auto again = kept.lookup_batch(batches[0], std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_LE(kept_src.requests(), requests + 2);
  EXPECT_EQ(again->stats.pages_read, 0u);
  // Capped values come from kept leaves as from read ones.
  EXPECT_EQ(kept.lookup_batch(batches[0], 16)->values, plain.lookup_batch(batches[0], 16)->values);
}

TEST_F(PagedIndexReaderTest, BatchesAnswerAsAMapOfTheEntries) {
  // Separators are sought by halving; every key must still reach the one
  // leaf that may hold it, however the batch spreads over the pages.
  std::string obj = build_equality(60000);  // depth 3, as above
  velk::testing::MemoryRangeSource src(obj);
  const PagedIndexReader reader(src, 0, PagedIndexKind::Equality);
  auto model = [](const std::vector<std::string>& keys) {
    Map want;
    for (const auto& k : keys) {
      if (k.size() == eq_key(0).size() && k.starts_with("value-") && k < eq_key(60000)) {
        want[k] = posting(static_cast<uint32_t>(std::stoul(k.substr(6))));
      }
    }
    return want;
  };
  std::vector<std::vector<std::string>> batches;
  std::vector<std::string> dense;  // several keys per leaf, every leaf
  for (uint32_t i = 0; i < 60000; i += 13) dense.push_back(eq_key(i));
  batches.push_back(dense);
  std::vector<std::string> edges;  // around each leaf's first and last key
  for (uint32_t i = 0; i < 60000; i += 127) {
    for (uint32_t k : {i, i + 126, i + 127}) edges.push_back(eq_key(k));
    edges.push_back(eq_key(i) + "x");
  }
  edges.push_back("");
  edges.push_back("value-");
  edges.push_back("~");
  batches.push_back(edges);
  std::mt19937 rng(11);
  for (int b = 0; b < 200; ++b) {
    std::vector<std::string> keys;
    const size_t n = 1 + rng() % (b % 5 == 0 ? 300 : 2);
    for (size_t k = 0; k < n; ++k) keys.push_back(eq_key(rng() % 60100));
    batches.push_back(std::move(keys));
  }
  for (const auto& keys : batches) {
    auto got = reader.lookup_batch(keys, std::nullopt);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->values, model(keys)) << keys.size() << " keys from " << keys.front();
  }
  // Few keys over pages all kept descend alone: the same leaf must be
  // reached at every edge, with repeats and absent keys in the batch.
  KeepAll store;
  const PagedIndexReader kept(src, 0, PagedIndexKind::Equality, &store);
  ASSERT_TRUE(kept.lookup_batch(dense, std::nullopt));
  for (size_t i = 0; i + 1 < edges.size(); ++i) {
    const std::vector<std::string> few = {edges[i], edges[edges.size() - 1 - i], edges[i]};
    const size_t requests = src.requests();
    auto got = kept.lookup_batch(few, std::nullopt);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->values, model(few)) << edges[i];
    EXPECT_EQ(got->stats.pages_read, 0u) << edges[i];
    EXPECT_LE(src.requests(), requests + 2) << edges[i];
  }
}

TEST_F(PagedIndexReaderTest, SortedLookupsAnswerAsBatchAndSingleKeyLookups) {
  // The sorted road must find what a map of the batch holds and what each
  // key alone finds, with the same requests: keys that miss (between, past
  // and sharing a present key's prefix), keys on both sides of a leaf's
  // boundary, batches that spread over every page or sit in one leaf.
  std::string obj = build_equality(60000);  // depth 3, as above
  std::vector<std::vector<std::string>> batches;
  std::vector<std::string> edges;
  for (uint32_t i = 0; i < 60000; i += 127 * 9) {
    for (uint32_t k : {i, i + 126, i + 127, i + 128}) edges.push_back(eq_key(k));
    edges.push_back(eq_key(i) + "x");
    edges.push_back(eq_key(i).substr(0, 13));
  }
  edges.push_back("");
  edges.push_back("~");
  batches.push_back(edges);
  std::mt19937 rng(23);
  for (int b = 0; b < 60; ++b) {
    std::vector<std::string> keys;
    const size_t n = 1 + rng() % (b % 3 == 0 ? 400 : 4);
    const uint32_t from = rng() % 60100;
    for (size_t k = 0; k < n; ++k) {
      const uint32_t i = b % 2 == 0 ? rng() % 60100 : from + static_cast<uint32_t>(k);
      keys.push_back(rng() % 6 == 0 ? eq_key(i) + "\xff" : eq_key(i));
      if (rng() % 7 == 0) keys.push_back(keys.back());
    }
    batches.push_back(std::move(keys));
  }
  for (bool keep : {false, true}) {
    velk::testing::MemoryRangeSource batch_src(obj), sorted_src(obj), one_src(obj);
    KeepAll batch_store, sorted_store, one_store;
    const PagedIndexReader batch(batch_src, 0, PagedIndexKind::Equality, keep ? &batch_store : nullptr);
    const PagedIndexReader sorted(sorted_src, 0, PagedIndexKind::Equality, keep ? &sorted_store : nullptr);
    const PagedIndexReader one(one_src, 0, PagedIndexKind::Equality, keep ? &one_store : nullptr);
    for (const auto& keys : batches) {
      std::vector<std::string_view> views(keys.begin(), keys.end());
      std::sort(views.begin(), views.end());
      views.erase(std::unique(views.begin(), views.end()), views.end());
      auto want = batch.lookup_batch(keys, std::nullopt);
      auto got = sorted.lookup_sorted(views, std::nullopt);
      ASSERT_TRUE(want && got) << keys.size();
      Map as_map, singly;
      size_t last = 0;
      for (size_t h = 0; h < got->hits.size(); ++h) {
        if (h > 0) EXPECT_LT(last, got->hits[h].key);
        last = got->hits[h].key;
        as_map[std::string(views[got->hits[h].key])] = got->hits[h].value;
      }
      for (std::string_view k : views) {
        auto alone = one.lookup_batch(std::vector{std::string(k)}, std::nullopt);
        ASSERT_TRUE(alone);
        singly.insert(alone->values.begin(), alone->values.end());
      }
      EXPECT_EQ(as_map, want->values) << keep << " " << keys.size() << " keys from " << keys.front();
      EXPECT_EQ(as_map, singly) << keep << " " << keys.size();
      EXPECT_EQ(got->stats, want->stats) << keep << " " << keys.size();
      EXPECT_EQ(sorted_src.requested(), batch_src.requested()) << keep << " " << keys.size();
    }
    if (keep) EXPECT_GT(sorted_store.hits, 0u);
  }
}

TEST_F(PagedIndexReaderTest, KeysWithHighBytesOrderAsUnsigned) {
  // Binary keys (numbers in their index form) start with every byte value;
  // a signed compare anywhere on the way loses the upper half.
  auto key = [](uint32_t i) {
    const uint32_t v = i * 214748u;
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  PagedIndexBuilder b(PagedIndexKind::Equality);
  for (uint32_t i = 0; i < 20000; i += 2) ASSERT_TRUE(*b.push_external_value(key(i), posting(i)));
  auto spooled = std::move(b).finish_spooled();
  ASSERT_TRUE(spooled.has_value());
  velk::testing::MemoryRangeSource src(test::object_bytes(*spooled));
  KeepAll store;
  const PagedIndexReader reader(src, 0, PagedIndexKind::Equality, &store);
  for (int round = 0; round < 2; ++round) {  // pages read, then kept
    for (uint32_t i = 0; i < 20000; i += 97) {
      const std::vector<std::string> few = {key(i), key(i + 1)};
      auto got = reader.lookup_batch(few, std::nullopt);
      ASSERT_TRUE(got) << got.error().to_string();
      const Map want = i % 2 == 0 ? Map{{key(i), posting(i)}} : Map{{key(i + 1), posting(i + 1)}};
      EXPECT_EQ(got->values, want) << round << " " << i;
    }
  }
  EXPECT_GT(store.hits, 0u);
}

TEST_F(PagedIndexReaderTest, KeptValueBlocksAnswerAsRangeReads) {
  // Values of 16, 32 and 48 bytes: some lie inside one block of the values
  // region, some cross a block's end and are read by range every time.
  std::string obj = build_equality(3000);
  const PagedIndexHeader header = *PagedIndexHeader::decode(obj, PagedIndexKind::Equality);
  velk::testing::MemoryRangeSource plain_src(obj), kept_src(obj);
  const PagedIndexReader plain(plain_src, 0, PagedIndexKind::Equality);
  KeepAll store;
  const PagedIndexReader kept(kept_src, 0, PagedIndexKind::Equality, &store);
  for (int round = 0; round < 2; ++round) {
    const size_t before = kept_src.requests();
    for (uint32_t i = 0; i < 3010; ++i) {
      const std::vector<std::string> one = {eq_key(i)};
      for (std::optional<uint64_t> cap : {std::optional<uint64_t>(), std::optional<uint64_t>(16)}) {
        auto got = kept.lookup_batch(one, cap, nullptr, &header);
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_EQ(got->values, plain.lookup_batch(one, cap, nullptr, &header)->values) << round << " " << i;
        EXPECT_EQ(got->stats.external_value_bytes, i < 3000 ? posting(i).size() : 0u);
      }
    }
    // Once kept, only the values crossing a block's end are requested.
    const size_t requests = kept_src.requests() - before;
    if (round == 1) EXPECT_TRUE(requests > 0 && requests < 3000) << requests;
  }
  // A value kept in its block is still checked against its checksum when
  // its block is read.
  std::string damaged = obj;
  damaged[header.values_offset + 3] ^= 1;  // inside posting(0)
  velk::testing::MemoryRangeSource damaged_src(damaged);
  KeepAll fresh;
  const PagedIndexReader reader(damaged_src, 0, PagedIndexKind::Equality, &fresh);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(reader.lookup_batch(std::vector{eq_key(0)}, std::nullopt, nullptr, &header).error(),
              inv("paged-index external-value checksum mismatch"));
    EXPECT_EQ(reader.lookup_batch(std::vector{eq_key(1)}, std::nullopt, nullptr, &header)->values.at(eq_key(1)),
              posting(1));
  }
}

TEST_F(PagedIndexReaderTest, KeptLeavesFindKeysSharingLongPrefixes) {
  // Keys that share most of their bytes, differ in length, and hold zero
  // and high bytes past the shared part: a kept leaf's search must tell
  // "k" from "k\0" and "k\0" from "k\x01" as the plain key order does.
  const std::string alphabet = std::string("\0\x01a\x7f\x80\xff", 6);
  std::mt19937 rng(3);
  std::set<std::string> stored;
  auto random_key = [&] {
    std::string k = rng() % 4 == 0 ? "p" : std::string("pppppppp", 1 + rng() % 8);
    for (size_t n = rng() % 12; n > 0; --n) k.push_back(alphabet[rng() % alphabet.size()]);
    return k;
  };
  while (stored.size() < 6000) stored.insert(random_key());
  PagedIndexBuilder b(PagedIndexKind::Equality);
  Map model;
  uint32_t i = 0;
  for (const auto& k : stored) {  // std::string orders bytes as unsigned, as the index does
    model[k] = posting(i);
    ASSERT_TRUE(*b.push_external_value(k, posting(i++)));
  }
  auto spooled = std::move(b).finish_spooled();
  ASSERT_TRUE(spooled.has_value());
  velk::testing::MemoryRangeSource src(test::object_bytes(*spooled));
  KeepAll store;
  const PagedIndexReader plain(src, 0, PagedIndexKind::Equality);
  const PagedIndexReader kept(src, 0, PagedIndexKind::Equality, &store);
  std::vector<std::string> all(stored.begin(), stored.end());
  ASSERT_TRUE(kept.lookup_batch(all, std::nullopt));  // every page kept
  std::vector<std::string> probes(stored.begin(), stored.end());
  for (int n = 0; n < 6000; ++n) probes.push_back(random_key());
  for (const auto& k : std::vector<std::string>(probes)) {
    probes.push_back(k + std::string(1, '\0'));
    probes.push_back(k.substr(0, k.size() / 2));
  }
  auto hex = [](const std::string& k) {
    std::string out;
    for (unsigned char c : k) out += fmt::format("{:02x}", c);
    return out;
  };
  for (const auto& k : probes) {
    const std::vector<std::string> one = {k};
    auto got = kept.lookup_batch(one, std::nullopt);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->stats.pages_read, 0u);
    auto it = model.find(k);
    EXPECT_EQ(got->values, (it == model.end() ? Map{} : Map{{k, it->second}})) << hex(k);
    EXPECT_EQ(got->values, plain.lookup_batch(one, std::nullopt)->values) << hex(k);
  }
}

TEST_F(PagedIndexReaderTest, DescentsByHeadsAnswerAsWholeKeySearches) {
  // Batched descents search internal pages and leaves by the heads of their
  // keys; VELKDB_PAGED_PLAIN_SEARCH=1 compares whole keys. Keys share long
  // prefixes (so separators do too), differ in length and hold zero and
  // high bytes; probes miss between, below and above a page's keys.
  const std::string alphabet = std::string("\0\x01a\x7f\x80\xff", 6);
  std::mt19937 rng(11);
  auto random_key = [&] {
    std::string k(rng() % 3 == 0 ? 9 : 12 + rng() % 4, 'p');
    for (size_t n = rng() % 14; n > 0; --n) k.push_back(alphabet[rng() % alphabet.size()]);
    return k;
  };
  std::set<std::string> stored;
  while (stored.size() < 20000) stored.insert(random_key());
  PagedIndexBuilder b(PagedIndexKind::Equality);
  Map model;
  uint32_t i = 0;
  for (const auto& k : stored) {
    model[k] = posting(i);
    ASSERT_TRUE(*b.push_external_value(k, posting(i++)));
  }
  auto spooled = std::move(b).finish_spooled();
  ASSERT_TRUE(spooled.has_value());
  const std::string obj = test::object_bytes(*spooled);
  ASSERT_GE(PagedIndexHeader::decode(obj, PagedIndexKind::Equality)->page_count,
            PagedIndexHeader::decode(obj, PagedIndexKind::Equality)->leaf_page_count + 2);
  std::vector<std::string> probes(stored.begin(), stored.end());
  for (int n = 0; n < 20000; ++n) probes.push_back(random_key());
  for (const auto& k : std::vector<std::string>(probes)) {
    if (rng() % 4 != 0) continue;
    probes.push_back(k + std::string(1, '\0'));
    probes.push_back(k.substr(0, k.size() / 2));
    probes.push_back(k + "\xff\xff\xff\xff\xff\xff\xff\xff\xff");
  }
  probes.push_back("");
  probes.push_back("q");
  for (const bool keep : {false, true}) {
    for (const size_t batch : {size_t{5}, size_t{97}, size_t{4000}}) {
      std::vector<std::string> keys = probes;
      std::shuffle(keys.begin(), keys.end(), rng);
      Map got[2];
      for (const bool plain : {false, true}) {
        if (plain) ::setenv(kPagedPlainSearchVar, "1", 1);
        velk::testing::MemoryRangeSource src(obj);
        KeepAll store;
        const PagedIndexReader reader(src, 0, PagedIndexKind::Equality, keep ? &store : nullptr);
        for (size_t from = 0; from < keys.size(); from += batch) {
          std::vector<std::string_view> views(keys.begin() + from, keys.begin() + std::min(keys.size(), from + batch));
          std::sort(views.begin(), views.end());
          views.erase(std::unique(views.begin(), views.end()), views.end());
          auto found = reader.lookup_sorted(views, std::nullopt);
          ASSERT_TRUE(found) << found.error().to_string();
          for (const auto& hit : found->hits) got[plain][std::string(views[hit.key])] = hit.value;
        }
        ::unsetenv(kPagedPlainSearchVar);
      }
      EXPECT_EQ(got[0], model) << keep << " " << batch;
      EXPECT_EQ(got[0], got[1]) << keep << " " << batch;
    }
  }
}

TEST_F(PagedIndexReaderTest, KeyWithPrefixAnswersAsTheKeys) {
  std::string obj = build_equality(60000);  // depth 3, as above
  velk::testing::MemoryRangeSource src(obj);
  const PagedIndexHeader header = *PagedIndexHeader::decode(obj, PagedIndexKind::Equality);
  auto model = [](std::string_view prefix) {
    // Keys are eq_key(0..59999): fixed width, so a prefix is either one of
    // theirs or none's.
    for (uint32_t i : {0u, 59999u}) {
      if (eq_key(i).starts_with(prefix)) return true;
    }
    if (prefix.size() > eq_key(0).size() || !prefix.starts_with("value-")) return false;
    const std::string digits(prefix.substr(6));
    if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
    // Smallest and largest numbers with these leading digits.
    const uint64_t lo = std::stoull(digits + std::string(8 - digits.size(), '0'));
    return lo < 60000;
  };
  std::vector<std::string> prefixes = {"", "v", "value-", "value-0", "value-00059999", "value-000599990",
                                       "value-00060000", "value-0006", "value-1", "a", "w", "value-00000000x"};
  for (uint32_t i = 127; i < 60000; i += 127 * 37) {  // around leaf edges, then cut short
    for (uint32_t k : {i - 1, i, i + 1}) {
      prefixes.push_back(eq_key(k));
      prefixes.push_back(eq_key(k) + "x");
      prefixes.push_back(eq_key(k).substr(0, 13));
      prefixes.push_back(eq_key(k).substr(0, 13) + ":");
    }
  }
  KeepAll store;
  for (const PagedPageStore* pages : {static_cast<const PagedPageStore*>(nullptr),
                                      static_cast<const PagedPageStore*>(&store),
                                      static_cast<const PagedPageStore*>(&store)}) {
    const PagedIndexReader reader(src, 0, PagedIndexKind::Equality, pages);
    for (const auto& p : prefixes) {
      auto got = reader.has_key_with_prefix(p, header);
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, model(p)) << "'" << p << "'";
    }
  }
  EXPECT_GT(store.hits, 0u);
  // An index without entries holds no key at all.
  std::string empty = build_equality(0);
  velk::testing::MemoryRangeSource empty_src(empty);
  const PagedIndexHeader empty_header = *PagedIndexHeader::decode(empty, PagedIndexKind::Equality);
  EXPECT_FALSE(*PagedIndexReader(empty_src, 0, PagedIndexKind::Equality).has_key_with_prefix("", empty_header));
}

TEST_F(PagedIndexReaderTest, DamagedPagesAreNeverKept) {
  std::string obj = build_equality(300);  // three leaves and a root
  const size_t leaf0 = 64, root = 64 + 3 * 4096;
  const std::vector<std::string> keys = {eq_key(5)};
  for (size_t at : {leaf0 + 40, root + 100}) {
    velk::testing::MemoryRangeSource src(obj);
    src.mutable_bytes()[at] = 'x';
    KeepAll store;
    const PagedIndexReader reader(src, 0, PagedIndexKind::Equality, &store);
    for (int call = 0; call < 2; ++call) {
      auto r = reader.lookup_batch(keys, std::nullopt);
      ASSERT_FALSE(r.has_value()) << at;
      EXPECT_EQ(r.error(), inv("paged-index page checksum mismatch")) << at << " call " << call;
    }
    // Only the sound root before a damaged leaf is kept.
    EXPECT_EQ(store.kept.size(), at > root ? 0u : 1u);
    EXPECT_FALSE(store.kept.contains(at - (at - 64) % 4096));
  }

  // A damaged posting fails every read of its key, while its leaf's other
  // keys still answer.
  const uint64_t values = PagedIndexHeader::decode(obj, PagedIndexKind::Equality)->values_offset;
  velk::testing::MemoryRangeSource src(obj);
  src.mutable_bytes()[values] ^= 1;  // the first key's posting
  KeepAll store;
  const PagedIndexReader reader(src, 0, PagedIndexKind::Equality, &store);
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(reader.lookup_batch(keys, std::nullopt)->values, (Map{{eq_key(5), posting(5)}})) << call;
    auto r = reader.lookup_batch(std::vector{eq_key(0)}, std::nullopt);
    ASSERT_FALSE(r.has_value()) << call;
    EXPECT_EQ(r.error(), inv("paged-index external-value checksum mismatch")) << call;
  }
}

// An index whose root (page 1) is internal and points at `child`.
std::string cyclic(uint32_t child) {
  std::string leaf_body;
  paged_le::put_u16(leaf_body, 1);
  leaf_body += "a";
  paged_le::put_u16(leaf_body, 0);
  std::string root_body;
  paged_le::put_u16(root_body, 1);
  root_body += "z";
  paged_le::put_u32(root_body, child);
  PagedIndexHeader h{1, 64 + 2 * 4096, 1, 2, 1, PagedIndexKind::Unique, true};
  return h.encode() + *PagedIndexPage::encode(true, 0, 1, kPagedNoLeaf, leaf_body) +
         *PagedIndexPage::encode(true, 1, 1, kPagedNoLeaf, root_body);
}

TEST_F(PagedIndexReaderTest, CyclesAndStrayChildrenEndInAnInvariant) {
  std::vector<std::string> keys = {"a"};
  // Read pages, then the same pages kept from the first lookup.
  for (bool keep : {false, true}) {
    KeepAll ok_pages, loop_pages, stray_pages;
    auto reader = [&](velk::testing::MemoryRangeSource& src, const KeepAll& store) {
      return PagedIndexReader(src, 0, PagedIndexKind::Unique, keep ? &store : nullptr);
    };
    velk::testing::MemoryRangeSource ok(cyclic(0)), loop(cyclic(1)), stray(cyclic(2));
    for (int call = 0; call < 2; ++call) {
      EXPECT_EQ(reader(ok, ok_pages).lookup_batch(keys, std::nullopt)->values, (Map{{"a", ""}}));
      EXPECT_EQ(reader(loop, loop_pages).lookup_batch(keys, std::nullopt).error(),
                inv(std::string(kPagedDescentBound)));
      EXPECT_EQ(reader(stray, stray_pages).lookup_batch(keys, std::nullopt).error(),
                inv("paged-index child points outside page region"));
    }
    if (keep) EXPECT_GT(ok_pages.hits + loop_pages.hits + stray_pages.hits, 0u);
  }
}

TEST_F(PagedIndexReaderTest, PassedDeadlineIsATimeout) {
  velk::testing::MemoryRangeSource src(build_equality(5));
  auto ctx = runtime::QueryContext::with_timeout(std::chrono::nanoseconds(0));
  auto r = PagedIndexReader(src, 0, PagedIndexKind::Equality).lookup_batch(std::vector{eq_key(1)}, std::nullopt, &ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageError::Kind::Timeout);
  EXPECT_EQ(src.requests(), 0u);
}

}  // namespace
}  // namespace velk
