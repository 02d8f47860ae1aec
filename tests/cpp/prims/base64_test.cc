#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base64.h"

namespace velk {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesRfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(base64::encode(plain), text);
    auto back = base64::decode(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message();
    EXPECT_EQ(*back, bytes_of(plain)) << text;
  }
}

TEST(Base64, RoundTripsEveryLengthAndByteValue) {
  std::vector<uint8_t> data;
  for (int len = 0; len < 70; ++len) {
    auto text = base64::encode(data);
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = base64::decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, data);
    data.push_back(static_cast<uint8_t>(len * 37 + 255));
  }
  std::vector<uint8_t> key(16, 0xff);
  EXPECT_EQ(base64::encode(key), "/////////////////////w==");
}

TEST(Base64, StrictDecodeReasons) {
  const std::string key = "AAAAAAAAAAAAAAAAAAAAAA==";  // 16 zero bytes
  struct Case {
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      // padding missing or short
      {"AAAAAAAAAAAAAAAAAAAAAA", "Invalid padding"},
      {"AAAAAAAAAAAAAAAAAAAAAA=", "Invalid padding"},
      {"Zm9", "Invalid padding"},
      // a third "=" lands in a whole group before the final one
      {key + "=", "Invalid symbol 61, offset 22."},
      // a stray last character of an impossible length is named first,
      // even with other faults earlier in the text
      {key + " ", "Invalid symbol 32, offset 24."},
      {"-" + key.substr(1) + " ", "Invalid symbol 32, offset 24."},
      // URL-safe symbols
      {"AAAA-AAAAAAAAAAAAAAAAA==", "Invalid symbol 45, offset 4."},
      {"AAAAAAAAAAAAAAAAAAAAA_==", "Invalid symbol 95, offset 21."},
      {"AA_AAAAAAAAAAAAAAAAAA-==", "Invalid symbol 95, offset 2."},
      // non-zero bits after the last whole byte
      {"AAAAAAAAAAAAAAAAAAAAAB==", "Invalid last symbol 66, offset 21."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      // "=" in the middle of the text or in the first two places of the final group
      {"Zg==Zm9v", "Invalid symbol 61, offset 2."},
      {"Zm9v=g==", "Invalid symbol 61, offset 4."},
      {"Zm9vZ===", "Invalid symbol 61, offset 5."},
      {"=", "Invalid symbol 61, offset 0."},
      // a symbol after "=" in the final group names the group's first "="
      {"Zm=v", "Invalid symbol 61, offset 2."},
      {"Zm9=A", "Invalid symbol 61, offset 3."},
      {"Zm9vZ", "Invalid input length: 5"},
      {"A", "Invalid input length: 1"},
      // characters outside the alphabet, non-ASCII shown by byte value
      {"Zm9v\xc3\xa9\xc3\xa9", "Invalid symbol 195, offset 4."},
      {"Zm 9", "Invalid symbol 32, offset 2."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
  };
  for (const auto& c : cases) {
    auto r = base64::decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.reason) << c.text;
  }
}

TEST(Base64, DecodedLengthIsNotAdjusted) {
  // The callers check the length; the decoder returns exactly what the text holds.
  EXPECT_EQ(base64::decode("").value().size(), 0u);
  EXPECT_EQ(base64::decode("AAAAAAAAAAAAAAAAAAAA").value().size(), 15u);
  EXPECT_EQ(base64::decode(base64::encode(std::vector<uint8_t>(17, 1))).value().size(), 17u);
}

}  // namespace
}  // namespace velk
