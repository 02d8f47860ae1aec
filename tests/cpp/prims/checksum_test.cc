#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "core/checksum.h"

namespace velk {
namespace {

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Checksum, Crc32KnownVectorsAndIncremental) {
  EXPECT_EQ(checksum::crc32(""), 0u);
  EXPECT_EQ(checksum::crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(checksum::crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
  const std::string s = "The quick brown fox jumps over the lazy dog";
  for (size_t cut = 0; cut <= s.size(); ++cut) {
    const uint32_t head = checksum::crc32(s.substr(0, cut));
    EXPECT_EQ(checksum::crc32_update(head, as_bytes(std::string_view(s).substr(cut))), 0x414FA339u) << cut;
  }
}

TEST(Checksum, Crc32ShortAndLongInputsAgreeWithZlib) {
  std::vector<uint8_t> data(600);
  uint32_t x = 12345;
  for (auto& b : data) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  for (size_t n = 0; n <= data.size(); n += (n < 270 ? 1 : 37)) {
    const uint32_t seed = n * 2654435761u;
    EXPECT_EQ(checksum::crc32_update(seed, std::span<const uint8_t>(data.data(), n)),
              ::crc32(seed, data.data(), static_cast<uInt>(n)))
        << n;
  }
}

TEST(Checksum, Xxh3KnownVectorsSeedAndStreaming) {
  EXPECT_EQ(checksum::xxh3_64(""), 0x2D06800538D394C2ull);
  EXPECT_EQ(checksum::xxh3_64_with_seed({}, 0), 0x2D06800538D394C2ull);
  std::vector<uint8_t> data(5000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  const uint64_t whole = checksum::xxh3_64(data);
  EXPECT_NE(whole, checksum::xxh3_64_with_seed(data, 1));
  EXPECT_NE(whole, checksum::xxh3_64(std::span<const uint8_t>(data).first(4999)));

  for (uint64_t seed : {uint64_t{0}, uint64_t{42}}) {
    checksum::Xxh3Hasher h(seed);
    size_t at = 0;
    for (size_t step = 1; at < data.size(); step = step * 3 + 1) {
      const size_t n = std::min(step, data.size() - at);
      h.update(std::span<const uint8_t>(data).subspan(at, n));
      at += n;
    }
    EXPECT_EQ(h.digest(), checksum::xxh3_64_with_seed(data, seed));
  }
  checksum::Xxh3Hasher moved_from;
  moved_from.update(std::string_view("abc"));
  checksum::Xxh3Hasher moved = std::move(moved_from);
  EXPECT_EQ(moved.digest(), checksum::xxh3_64("abc"));
}

}  // namespace
}  // namespace velk
