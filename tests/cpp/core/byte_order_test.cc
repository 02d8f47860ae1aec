// 16-byte ids and edge keys compared by words order exactly as memcmp does.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>

#include "core/byte_codec.h"

namespace velk {
namespace {

using Key = std::array<uint8_t, 16>;

int sign(int c) { return (c > 0) - (c < 0); }

TEST(ByteOrder, WordComparesOrderAsMemcmp) {
  std::vector<Key> keys;
  Key zero{}, ones;
  ones.fill(0xff);
  keys.push_back(zero);
  keys.push_back(ones);
  // A difference in each byte, high and low, alone and behind an equal or
  // a larger first word.
  for (int at = 0; at < 16; ++at) {
    for (uint8_t v : {uint8_t{1}, uint8_t{0x80}, uint8_t{0xff}}) {
      Key k{};
      k[at] = v;
      keys.push_back(k);
      Key m = ones;
      m[at] = static_cast<uint8_t>(v - 1);
      keys.push_back(m);
    }
  }
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200; ++i) {
    Key k;
    for (auto& b : k) b = static_cast<uint8_t>(rng() % 3);  // many equal prefixes
    keys.push_back(k);
  }
  for (const Key& a : keys) {
    for (const Key& b : keys) {
      ASSERT_EQ(byte_codec::less16(a.data(), b.data()), sign(std::memcmp(a.data(), b.data(), 16)) < 0);
      ASSERT_EQ(byte_codec::compare16(a.data(), b.data()), sign(std::memcmp(a.data(), b.data(), 16)));
    }
  }
}

}  // namespace
}  // namespace velk
