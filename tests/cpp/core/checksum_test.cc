#include "core/checksum.h"

#include <gtest/gtest.h>
#include <zlib.h>

// The reference for XXH3: xxhash's portable scalar code, compiled into this
// test, against whichever vector code the library picks at run time.
#define XXH_INLINE_ALL
#define XXH_VECTOR 0
#include <xxhash.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace velk {
namespace {

uint32_t zlib_crc(uint32_t crc, const uint8_t* p, size_t n) {
  return static_cast<uint32_t>(::crc32(crc, p, static_cast<uInt>(n)));
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(Crc32Test, KnownValue) { EXPECT_EQ(checksum::crc32(std::string_view("123456789")), 0xCBF43926u); }

// Every length through the short path, the folding lanes and their tails,
// from unaligned starts and with a running CRC carried in.
TEST(Crc32Test, MatchesZlibAcrossLengthsAlignmentsAndStartValues) {
  const auto data = random_bytes(1200, 7);
  for (size_t offset : {0, 1, 7, 13}) {
    for (size_t n = 0; n + offset <= 1100; ++n) {
      const uint8_t* p = data.data() + offset;
      for (uint32_t start : {0u, 0xFFFFFFFFu, 0x1234ABCDu}) {
        ASSERT_EQ(checksum::crc32_update(start, {p, n}), zlib_crc(start, p, n))
            << "offset " << offset << " length " << n << " start " << start;
      }
    }
  }
  const auto big = random_bytes(1 << 20, 9);
  EXPECT_EQ(checksum::crc32(std::span<const uint8_t>(big)), zlib_crc(0, big.data(), big.size()));
}

TEST(Crc32Test, UpdateInPiecesEqualsOnePass) {
  const auto data = random_bytes(5000, 11);
  const uint32_t whole = zlib_crc(0, data.data(), data.size());
  for (size_t cut : {0, 1, 63, 64, 100, 4096, 5000}) {
    const std::span<const uint8_t> a(data.data(), cut), b(data.data() + cut, data.size() - cut);
    EXPECT_EQ(checksum::crc32_update(checksum::crc32(a), b), whole) << cut;
  }
}

// CRCs of parts taken apart join into the CRC of the whole, at every kind
// of split point and over several parts.
TEST(Crc32Test, CombineOfPartsEqualsTheWholeCrc) {
  const auto data = random_bytes(5000, 13);
  const auto crc_of = [&](size_t from, size_t to) {
    return checksum::crc32(std::span<const uint8_t>(data.data() + from, to - from));
  };
  const uint32_t whole = zlib_crc(0, data.data(), data.size());
  for (size_t cut : {0, 1, 63, 64, 2500, 4999, 5000}) {
    EXPECT_EQ(checksum::crc32_combine(crc_of(0, cut), crc_of(cut, data.size()), data.size() - cut), whole) << cut;
  }
  uint32_t joined = 0;
  for (size_t from = 0; from < data.size(); from += 777) {
    const size_t to = std::min(from + 777, data.size());
    joined = checksum::crc32_combine(joined, crc_of(from, to), to - from);
  }
  EXPECT_EQ(joined, whole);
}

// Every XXH3 path (short inputs, the mid sizes, the long stripes the vector
// code takes) gives the portable code's digest, in one pass and streamed in
// uneven pieces.
TEST(Xxh3Test, MatchesThePortableCodeAtEveryInputSize) {
  const auto data = random_bytes(1000003, 17);
  for (size_t n : {0, 3, 17, 129, 240, 241, 1024, 70000, 1000003}) {
    const std::span<const uint8_t> in(data.data(), n);
    for (uint64_t seed : {uint64_t{0}, uint64_t{7}}) {
      const uint64_t want = XXH3_64bits_withSeed(in.data(), n, seed);
      EXPECT_EQ(checksum::xxh3_64_with_seed(in, seed), want) << n << " seed " << seed;
      checksum::Xxh3Hasher h(seed);
      for (size_t at = 0, step = 1; at < n; step = step * 5 + 3) {
        const size_t k = std::min(step, n - at);
        h.update(in.subspan(at, k));
        at += k;
      }
      EXPECT_EQ(h.digest(), want) << n << " seed " << seed;
    }
  }
}

}  // namespace
}  // namespace velk
