#include "core/json_writer.h"

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_reader.h"

namespace velk::json {
namespace {

std::string escaped(std::string_view s) {
  std::string out;
  write_escaped_str(s, out);
  return out;
}

TEST(JsonWriter, EscapeTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\b", "\\b"},
      {"\t", "\\t"},
      {"\n", "\\n"},
      {"\f", "\\f"},
      {"\r", "\\r"},
      {std::string(1, '\0'), "\\u0000"},
      {"\x01", "\\u0001"},
      {"\x0b", "\\u000b"},
      {"\x1f", "\\u001f"},
      {"\x7f", "\x7f"},
      {"/", "/"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"a\"b\nc\x01", "a\\\"b\\nc\\u0001"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(escaped(in), want) << "input byte " << (in.empty() ? -1 : int(uint8_t(in[0])));
  }
}

// The scan that skips runs needing no escape writes what the byte-by-byte
// road writes: every escaped byte at every offset of strings around the
// scan's 16-byte step, and random texts; `written_unescaped` agrees.
TEST(JsonWriter, FastEscapeMatchesBytewise) {
  auto check = [](const std::string& in) {
    std::string fast = "pre";
    std::string slow = "pre";
    write_escaped_str(in, fast);
    write_escaped_str_bytewise(in, slow);
    EXPECT_EQ(fast, slow) << testing::PrintToString(in);
    EXPECT_EQ(written_unescaped(in), slow == "pre" + in) << testing::PrintToString(in);
  };
  std::vector<unsigned char> bytes;
  for (int c = 0; c < 256; ++c) bytes.push_back(static_cast<unsigned char>(c));
  for (size_t len : {1, 15, 16, 17, 31, 32, 33, 47}) {
    check(std::string(len, 'a'));
    for (size_t at = 0; at < len; ++at) {
      for (unsigned char c : bytes) {
        std::string in(len, 'q');
        in[at] = static_cast<char>(c);
        check(in);
      }
    }
  }
  std::mt19937 rng(7);
  for (int k = 0; k < 2000; ++k) {
    std::string in(rng() % 90, ' ');
    for (char& c : in) {
      // Mostly text, with the odd byte of any value.
      const uint32_t r = rng();
      c = r % 9 == 0 ? static_cast<char>(r >> 8) : static_cast<char>('a' + (r >> 8) % 26);
    }
    check(in);
  }
}

TEST(JsonWriter, EscapingAppendsToExistingBuffer) {
  std::string out = "x";
  write_escaped_str("\n", out);
  write_escaped_str("y", out);
  EXPECT_EQ(out, "x\\ny");
}

TEST(JsonWriter, StringsRoundTripThroughTheReader) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all += "h\xc3\xa9llo \xe2\x86\x92 \xf0\x9f\x98\x80 \xef\xbf\xbf";
  for (const std::string& s : {all, std::string(), std::string("plain"), std::string(1000, '"')}) {
    std::string doc;
    write_str(s, doc);
    Reader r(doc);
    auto back = r.read_str();
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, s);
    EXPECT_TRUE(r.finish());
  }
}

TEST(JsonWriter, ScalarsAndMembers) {
  std::string out = "{";
  write_member_key("max", out);
  write_u64(std::numeric_limits<uint64_t>::max(), out);
  write_member_key("min", out);
  write_i64(std::numeric_limits<int64_t>::min(), out);
  write_member_key("k\"", out);
  out.push_back('[');
  write_separator(out);
  write_null(out);
  write_separator(out);
  write_bool(true, out);
  write_separator(out);
  write_bool(false, out);
  write_separator(out);
  write_u64(0, out);
  out.push_back(']');
  out.push_back('}');
  EXPECT_EQ(out,
            "{\"max\":18446744073709551615,\"min\":-9223372036854775808,"
            "\"k\\\"\":[null,true,false,0]}");

  Reader r(out);
  ASSERT_TRUE(r.begin_object());
  EXPECT_EQ(**r.next_key(), "max");
  EXPECT_EQ(*r.read_u64(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(**r.next_key(), "min");
  EXPECT_EQ(*r.read_i64(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(**r.next_key(), "k\"");
  EXPECT_TRUE(r.skip_value());
  EXPECT_FALSE(*r.next_key());
  EXPECT_TRUE(r.finish());
}

}  // namespace
}  // namespace velk::json
