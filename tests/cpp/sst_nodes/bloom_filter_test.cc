// The split-block bloom filter and its sidecar form.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "core/checksum.h"
#include "storage/sst/nodes/bloom_filter.h"

namespace velk {
namespace {

using Key = std::array<uint8_t, 16>;

Key key_of(uint64_t a, uint64_t b = 0) {
  Key k;
  std::memcpy(k.data(), &a, 8);
  std::memcpy(k.data() + 8, &b, 8);
  return k;
}

// Bytes at an odd address, as a sidecar mapped or fetched may lie.
Bytes unaligned(std::span<const uint8_t> body) {
  std::string s(1, 'x');
  s.append(reinterpret_cast<const char*>(body.data()), body.size());
  Bytes held(std::move(s));
  return Bytes::lent(held.owner(), held.data() + 1, body.size());
}

// The decode's error, which reading in place gives too.
std::string decode_error(std::span<const uint8_t> body) {
  auto r = BloomFilter::decode("sst/level0/x.bloom", body);
  auto in_place = BloomFilter::decode_in_place("sst/level0/x.bloom", unaligned(body));
  EXPECT_EQ(r.has_value(), in_place.has_value());
  if (r) return "ok";
  EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted);
  if (!in_place) {
    EXPECT_EQ(in_place.error(), r.error());
  }
  return r.error().get_if<StorageError::Corrupted>()->detail;
}

TEST(BloomFilter, ReadInPlaceAnswersAsTheCopiedBlocks) {
  for (uint64_t keys : {1, 50, 20000}) {
    std::mt19937_64 rng(keys);
    BloomFilter f = BloomFilter::with_capacity(keys, 10);
    for (uint64_t i = 0; i < keys; ++i) f.insert(key_of(rng(), rng()));
    const auto body = f.encode();
    auto copied = BloomFilter::decode("p", body);
    auto in_place = BloomFilter::decode_in_place("p", unaligned(body));
    ASSERT_TRUE(copied && in_place);
    EXPECT_EQ(*in_place, *copied);
    EXPECT_EQ(in_place->block_count(), copied->block_count());
    EXPECT_EQ(in_place->encode(), body);
    // Kept alive by the filter, and by its copies, once the caller's bytes go.
    const BloomFilter kept = *in_place;
    in_place = BloomFilter::decode_in_place("p", unaligned(BloomFilter::with_capacity(1, 1).encode()));
    size_t passed = 0;
    std::mt19937_64 again(keys);
    for (uint64_t i = 0; i < keys; ++i) {
      const Key k = key_of(again(), again());
      EXPECT_TRUE(kept.may_contain(k));
    }
    for (int i = 0; i < 20000; ++i) {
      const Key k = key_of(rng(), rng());
      ASSERT_EQ(kept.may_contain(k), copied->may_contain(k));
      passed += kept.may_contain(k);
    }
    EXPECT_LT(passed, 20000u);
  }
}

TEST(BloomFilter, SizingFollowsKeysTimesBits) {
  struct Case {
    uint64_t keys;
    uint8_t bits;
    size_t blocks;
  };
  for (const Case& c : std::vector<Case>{{0, 0, 1}, {25, 10, 1}, {26, 10, 2}, {1000, 10, 40}, {1, 255, 1}}) {
    EXPECT_EQ(BloomFilter::with_capacity(c.keys, c.bits).block_count(), c.blocks) << c.keys << "x" << int(c.bits);
  }
  EXPECT_EQ(BloomFilter::with_capacity(0, 0).bits_per_key(), 1);
  // Saturating product, clamped to what the u32 field can hold.
  EXPECT_EQ(BloomFilter::block_count_for(UINT64_MAX, 255), BloomFilter::kMaxBlocks);
  EXPECT_EQ(BloomFilter::block_count_for(uint64_t{1} << 40, 10), BloomFilter::kMaxBlocks);
}

TEST(BloomFilter, EmptyFilterEncodesTo68Bytes) {
  const auto bytes = BloomFilter::with_capacity(0, 0).encode();
  ASSERT_EQ(bytes.size(), 68u);
  EXPECT_EQ(std::memcmp(bytes.data(), "KPBLOOM\0", 8), 0);
  EXPECT_EQ(bytes[8], 1);
  EXPECT_EQ(bytes[12], 1);
  EXPECT_EQ(bytes[16], 1);  // block_count
  for (size_t i = 20; i < 60; ++i) EXPECT_EQ(bytes[i], 0) << i;
  uint64_t trailer;
  std::memcpy(&trailer, bytes.data() + 60, 8);
  EXPECT_EQ(trailer, checksum::xxh3_64(std::span<const uint8_t>(bytes.data(), 60)));
}

TEST(BloomFilter, KnownBitPositionsUseLow32BitsOfTheHash) {
  // One key into one block: the eight set bits are those of the Parquet
  // salts applied to the low 32 bits of XXH3-64.
  BloomFilter f = BloomFilter::with_capacity(1, 1);
  const Key k = key_of(42);
  f.insert(k);
  const uint64_t h = checksum::xxh3_64(std::span<const uint8_t>(k));
  const uint32_t x = static_cast<uint32_t>(h);
  const uint32_t salts[8] = {0x47B6137B, 0x44974D91, 0x8824AD5B, 0xA2B7289D,
                             0x705495C7, 0x2DF1424B, 0x9EFC4947, 0x5C6BFB31};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(f.blocks()[0].words[i], 1u << ((x * salts[i]) >> 27)) << i;
}

TEST(BloomFilter, NoFalseNegativesAndFewFalsePositives) {
  constexpr uint64_t n = 100000;
  BloomFilter f = BloomFilter::with_capacity(n, 10);
  std::mt19937_64 rng(7);
  std::vector<Key> keys;
  for (uint64_t i = 0; i < n; ++i) keys.push_back(key_of(rng(), rng()));
  BloomFilter fresh = f;
  for (const Key& k : keys) {
    EXPECT_FALSE(fresh.may_contain(k));
    f.insert(k);
  }
  for (const Key& k : keys) ASSERT_TRUE(f.may_contain(k));
  uint64_t false_positives = 0;
  for (uint64_t i = 0; i < n; ++i) false_positives += f.may_contain(key_of(rng(), ~rng()));
  EXPECT_LT(false_positives, n * 2 / 100);
  EXPECT_EQ(f.key_count(), n);
}

TEST(BloomFilter, RoundTripAndCountingDuplicates) {
  BloomFilter f = BloomFilter::with_capacity(100, 10);
  f.insert(key_of(1));
  f.insert(key_of(1));
  f.insert(key_of(2));
  EXPECT_EQ(f.key_count(), 3u);
  auto back = BloomFilter::decode("p", f.encode());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, f);
  EXPECT_TRUE(back->may_contain(key_of(2)));
}

TEST(BloomFilter, KeyCountSaturates) {
  auto bytes = BloomFilter::with_capacity(1, 1).encode();
  std::memset(bytes.data() + 20, 0xFF, 8);  // key_count = 2^64 - 1
  const uint64_t t = checksum::xxh3_64(std::span<const uint8_t>(bytes.data(), bytes.size() - 8));
  std::memcpy(bytes.data() + bytes.size() - 8, &t, 8);
  auto f = BloomFilter::decode("p", bytes);
  ASSERT_TRUE(f);
  f->insert(key_of(3));
  EXPECT_EQ(f->key_count(), UINT64_MAX);
}

std::vector<uint8_t> resealed(std::vector<uint8_t> b) {
  const uint64_t t = checksum::xxh3_64(std::span<const uint8_t>(b.data(), b.size() - 8));
  std::memcpy(b.data() + b.size() - 8, &t, 8);
  return b;
}

TEST(BloomFilter, DecodeRejectsDamagedSidecars) {
  BloomFilter f = BloomFilter::with_capacity(100, 10);
  f.insert(key_of(9));
  const auto good = f.encode();
  auto with = [&](size_t at, uint8_t v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  auto appended = good;
  appended.push_back(0);
  auto flipped = good;
  flipped[40] ^= 1;
  struct Case {
    std::vector<uint8_t> body;
    std::string detail;
  };
  for (const Case& c : std::vector<Case>{
           {std::vector<uint8_t>(good.begin(), good.begin() + 35), "bloom body too small (35 bytes)"},
           {with(0, 'X'), "bloom magic mismatch"},
           {with(8, 2), "unsupported bloom format_major=2"},
           {appended, fmt::format("bloom size mismatch: expected {}, got {}", good.size(), good.size() + 1)},
           {flipped, "bloom trailer xxhash mismatch"},
       }) {
    EXPECT_EQ(decode_error(c.body), c.detail);
  }
  // Reserved bytes are not checked, the trailer is.
  auto reserved = good;
  for (size_t i : {9, 10, 11, 13, 14, 15}) reserved[i] = 0xAB;
  EXPECT_EQ(decode_error(resealed(reserved)), "ok");
}

TEST(BloomFilter, ZeroBlockSidecarMayContainEverything) {
  std::vector<uint8_t> body(36, 0);
  std::memcpy(body.data(), "KPBLOOM\0", 8);
  body[8] = 1;
  auto f = BloomFilter::decode("p", resealed(body));
  ASSERT_TRUE(f) << f.error().to_string();
  EXPECT_EQ(f->block_count(), 0u);
  EXPECT_TRUE(f->may_contain(key_of(123)));
  auto in_place = BloomFilter::decode_in_place("p", unaligned(resealed(body)));
  ASSERT_TRUE(in_place);
  EXPECT_EQ(in_place->block_count(), 0u);
  EXPECT_TRUE(in_place->may_contain(key_of(123)));
}

}  // namespace
}  // namespace velk
