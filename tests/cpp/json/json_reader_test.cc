#include "core/json_reader.h"

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velk::json {
namespace {

// Reads any value through the typed operations, the way record readers do.
JsonResult<void> walk(Reader& r) {
  switch (r.peek()) {
    case Kind::Null:
      return r.read_null();
    case Kind::Bool:
      if (auto b = r.read_bool(); !b) return std::unexpected(b.error());
      return {};
    case Kind::Number:
      if (auto n = r.read_number(); !n) return std::unexpected(n.error());
      return {};
    case Kind::String:
      if (auto s = r.read_str(); !s) return std::unexpected(s.error());
      return {};
    case Kind::Array: {
      if (auto b = r.begin_array(); !b) return b;
      for (;;) {
        auto more = r.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        if (auto v = walk(r); !v) return v;
      }
    }
    case Kind::Object: {
      if (auto b = r.begin_object(); !b) return b;
      for (;;) {
        auto key = r.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) return {};
        if (auto v = walk(r); !v) return v;
      }
    }
    case Kind::End:
    case Kind::Other:
      return std::unexpected(r.invalid_type_here("any value"));
  }
  return {};
}

JsonResult<void> walk_document(std::string_view doc) {
  Reader r(doc);
  if (auto v = walk(r); !v) return v;
  return r.finish();
}

JsonResult<void> skip_document(std::string_view doc) {
  Reader r(doc);
  if (auto v = r.skip_value(); !v) return v;
  return r.finish();
}

struct BadDoc {
  std::string doc;
  std::string message;
  size_t line;
  size_t column;
};

TEST(JsonReader, MalformedDocumentsReportMessageAndPosition) {
  const std::vector<BadDoc> cases = {
      {"", "EOF while parsing a value", 1, 0},
      {"   ", "EOF while parsing a value", 1, 3},
      {"x", "expected value", 1, 1},
      {"\f1", "expected value", 1, 1},
      {"[1,2", "EOF while parsing a list", 1, 4},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"[1,]", "trailing comma", 1, 4},
      {"[\n1,\n]", "trailing comma", 3, 1},
      {"[,1]", "expected value", 1, 2},
      {"{\"a\":1,}", "trailing comma", 1, 8},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"{1:2}", "key must be a string", 1, 2},
      {"{\"a\":1,2:3}", "key must be a string", 1, 8},
      {"{\"a\":1", "EOF while parsing an object", 1, 6},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
      {"{\"a\":}", "expected value", 1, 6},
      {"\"abc", "EOF while parsing a string", 1, 4},
      {"\"a\\x\"", "invalid escape", 1, 4},
      {"\"a\\", "EOF while parsing a string", 1, 3},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"\\u12G4\"", "invalid escape", 1, 7},
      {"\"\\u12", "EOF while parsing a string", 1, 5},
      {"\"\\udc00\"", "lone leading surrogate in hex escape", 1, 7},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
      {"\"\\ud800\"", "unexpected end of hex escape", 1, 8},
      {"\"\xff\"", "invalid unicode code point", 1, 3},
      {"\"\xc0\x80\"", "invalid unicode code point", 1, 4},
      {"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 5},
      {"\"\xe2\x82\"", "invalid unicode code point", 1, 4},
      {"nul", "EOF while parsing a value", 1, 3},
      {"nulx", "expected ident", 1, 4},
      {"tru e", "expected ident", 1, 4},
      {"01", "invalid number", 1, 2},
      {"-01", "invalid number", 1, 3},
      {"-", "EOF while parsing a value", 1, 1},
      {"-a", "invalid number", 1, 2},
      {"+1", "expected value", 1, 1},
      {".5", "expected value", 1, 1},
      {"1.", "EOF while parsing a value", 1, 2},
      {"1.e5", "invalid number", 1, 3},
      {"1e", "EOF while parsing a value", 1, 2},
      {"1e+", "EOF while parsing a value", 1, 3},
      {"1ex", "invalid number", 1, 3},
      {"[1] x", "trailing characters", 1, 5},
      {"1 2", "trailing characters", 1, 3},
      {"[1]\n\n  ]", "trailing characters", 3, 3},
      {"{\"a\":\n  [1,\n   2 3]}", "expected `,` or `]`", 3, 6},
      {"[\"\xc3\xa9\", x]", "expected value", 1, 8},  // columns count bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    for (auto result : {walk_document(c.doc), skip_document(c.doc)}) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, c.message);
      EXPECT_EQ(result.error().line, c.line);
      EXPECT_EQ(result.error().column, c.column);
    }
  }
}

TEST(JsonReader, FloatOverflowFailsWhenReadButNotWhenSkipped) {
  for (const auto& [doc, column] : std::vector<std::pair<std::string, size_t>>{
           {"1e400", 5}, {"-1e400", 6}, {"[1.5e309]", 8}, {"[" + std::string(400, '9') + "]", 401}}) {
    SCOPED_TRACE(doc);
    auto r = walk_document(doc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "number out of range");
    EXPECT_EQ(r.error().column, column);
    EXPECT_TRUE(skip_document(doc));
  }
}

TEST(JsonReader, WellFormedDocumentsAreAccepted) {
  for (std::string doc : {
           "null", " \t\r\n true \n", "[]", "{}", "[[],{}]", "-0.0e-0", "\"\"",
           "{\"a\":[1,2.5,-3,\"x\",null,true,false,{\"b\":{}}],\"c\":\"\\u00e9\"}",
           "[ 1 , 2 ]", "{ \"a\" : 1 , \"b\" : [ ] }", "\"\xf0\x9f\x98\x80\"",
       }) {
    SCOPED_TRACE(doc);
    EXPECT_TRUE(walk_document(doc).has_value());
    EXPECT_TRUE(skip_document(doc).has_value());
  }
}

TEST(JsonReader, ErrorTextCarriesPosition) {
  auto r = walk_document("{\"a\":1,}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "trailing comma at line 1 column 8");
}

// ---- numbers --------------------------------------------------------------

TEST(JsonReader, IntegerTokensStayExact) {
  struct Case {
    std::string doc;
    Number::Type type;
    uint64_t u;
    int64_t i;
  };
  const std::vector<Case> cases = {
      {"0", Number::Type::U64, 0, 0},
      {"5", Number::Type::U64, 5, 0},
      {"18446744073709551615", Number::Type::U64, std::numeric_limits<uint64_t>::max(), 0},
      {"9007199254740993", Number::Type::U64, 9007199254740993ull, 0},
      {"-1", Number::Type::I64, 0, -1},
      {"-9223372036854775807", Number::Type::I64, 0, -9223372036854775807ll},
      {"-9223372036854775808", Number::Type::I64, 0, std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    Reader r(c.doc);
    auto n = r.read_number();
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(n->type, c.type);
    if (c.type == Number::Type::U64) {
      EXPECT_EQ(n->u, c.u);
    } else {
      EXPECT_EQ(n->i, c.i);
    }
    EXPECT_TRUE(r.finish());
  }
}

TEST(JsonReader, FloatTokensAreCorrectlyRounded) {
  struct Case {
    std::string doc;
    double value;
  };
  const std::vector<Case> cases = {
      {"5.0", 5.0},
      {"5e0", 5.0},
      {"1E2", 100.0},
      {"0.1", 0.1},
      {"-2.5e-3", -2.5e-3},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"2.2250738585072014e-308", 2.2250738585072014e-308},
      {"5e-324", 5e-324},
      // Halfway between two doubles: ties to even, and just above rounds up.
      {"9007199254740993.0", 9007199254740992.0},
      {"9007199254740993.00000000001", 9007199254740994.0},
      {"0.30000000000000001665334536937734810635447502136230468750", 0.30000000000000004},
      // Integers beyond both 64-bit ranges become floats.
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775809", -9223372036854775808.0},
      {"-18446744073709551616", -18446744073709551616.0},
      {"1e-400", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    Reader r(c.doc);
    auto n = r.read_number();
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(n->type, Number::Type::F64);
    EXPECT_EQ(n->f, c.value);
  }
}

TEST(JsonReader, NegativeZeroIsAFloat) {
  for (std::string doc : {"-0", "-0.0", "-1e-400"}) {
    Reader r(doc);
    auto n = r.read_number();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->type, Number::Type::F64);
    EXPECT_EQ(n->f, 0.0);
    EXPECT_TRUE(std::signbit(n->f)) << doc;
  }
}

struct WidthCase {
  std::string doc;
  std::string kind;  // which reader
  bool ok;
  std::string text;  // the value printed, or the error message
  size_t column;
};

std::string run_width(const WidthCase& c, size_t& column) {
  Reader r(c.doc);
  auto show = [&](auto result) -> std::string {
    if (result) return std::to_string(*result);
    column = result.error().column;
    return "error: " + result.error().message;
  };
  if (c.kind == "u64") return show(r.read_u64());
  if (c.kind == "u32") return show(r.read_u32());
  if (c.kind == "u16") return show(r.read_u16());
  if (c.kind == "u8") return show(r.read_u8());
  if (c.kind == "i64") return show(r.read_i64());
  if (c.kind == "i32") return show(r.read_i32());
  if (c.kind == "bool") return show(r.read_bool());
  if (c.kind == "string") {
    auto s = r.read_string();
    if (s) return *s;
    column = s.error().column;
    return "error: " + s.error().message;
  }
  return "?";
}

TEST(JsonReader, TypedFieldReadersCheckKindAndWidth) {
  const std::vector<WidthCase> cases = {
      {"18446744073709551615", "u64", true, "18446744073709551615", 0},
      {"-1", "u64", false, "invalid value: integer `-1`, expected u64", 2},
      {"1.0", "u64", false, "invalid type: floating point `1.0`, expected u64", 3},
      {"18446744073709551616", "u64", false,
       "invalid type: floating point `18446744073709551616.0`, expected u64", 20},
      {"\"7\"", "u64", false, "invalid type: string \"7\", expected u64", 3},
      {"null", "u64", false, "invalid type: null, expected u64", 4},
      {"true", "u64", false, "invalid type: boolean `true`, expected u64", 4},
      {" [1]", "u64", false, "invalid type: sequence, expected u64", 1},
      {"{}", "u64", false, "invalid type: map, expected u64", 0},
      {"", "u64", false, "EOF while parsing a value", 0},
      {"4294967295", "u32", true, "4294967295", 0},
      {"4294967296", "u32", false, "invalid value: integer `4294967296`, expected u32", 10},
      {"65535", "u16", true, "65535", 0},
      {"65536", "u16", false, "invalid value: integer `65536`, expected u16", 5},
      {"255", "u8", true, "255", 0},
      {"256", "u8", false, "invalid value: integer `256`, expected u8", 3},
      {"-1", "u8", false, "invalid value: integer `-1`, expected u8", 2},
      {"-9223372036854775808", "i64", true, "-9223372036854775808", 0},
      {"9223372036854775807", "i64", true, "9223372036854775807", 0},
      {"9223372036854775808", "i64", false,
       "invalid value: integer `9223372036854775808`, expected i64", 19},
      {"2.5", "i64", false, "invalid type: floating point `2.5`, expected i64", 3},
      {"-2147483648", "i32", true, "-2147483648", 0},
      {"-2147483649", "i32", false, "invalid value: integer `-2147483649`, expected i32", 11},
      {"2147483648", "i32", false, "invalid value: integer `2147483648`, expected i32", 10},
      {"false", "bool", true, "0", 0},
      {"0", "bool", false, "invalid type: integer `0`, expected a boolean", 1},
      {"\"a\\\"b\"", "string", true, "a\"b", 0},
      {"12", "string", false, "invalid type: integer `12`, expected a string", 2},
      {"1e16", "string", false,
       "invalid type: floating point `10000000000000000.0`, expected a string", 4},
      {"\"x\" ", "bool", false, "invalid type: string \"x\", expected a boolean", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc + " as " + c.kind);
    size_t column = 0;
    std::string got = run_width(c, column);
    if (c.ok) {
      EXPECT_EQ(got, c.text);
    } else {
      EXPECT_EQ(got, "error: " + c.text);
      EXPECT_EQ(column, c.column);
    }
  }
}

TEST(JsonReader, FloatFieldsTakeAnyNumber) {
  Reader r("[5,-2,0.1,0.1]");
  ASSERT_TRUE(r.begin_array());
  ASSERT_TRUE(*r.next_element());
  EXPECT_EQ(*r.read_f64(), 5.0);
  ASSERT_TRUE(*r.next_element());
  EXPECT_EQ(*r.read_f64(), -2.0);
  ASSERT_TRUE(*r.next_element());
  EXPECT_EQ(*r.read_f64(), 0.1);
  ASSERT_TRUE(*r.next_element());
  EXPECT_EQ(*r.read_f32(), 0.1f);
  EXPECT_FALSE(*r.next_element());
  auto bad = Reader("\"1\"").read_f64();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid type: string \"1\", expected f64");
}

TEST(JsonReader, FoundDescriptions) {
  EXPECT_EQ(found_float(1.5), "floating point `1.5`");
  EXPECT_EQ(found_float(-0.0), "floating point `-0.0`");
  EXPECT_EQ(found_float(1e-7), "floating point `0.0000001`");
  EXPECT_EQ(found_string("a\"\n"), "string \"a\\\"\\n\"");
  EXPECT_EQ(found_integer(int64_t{-3}), "integer `-3`");
  EXPECT_EQ(found_bool(false), "boolean `false`");
}

// ---- strings --------------------------------------------------------------

TEST(JsonReader, StringEscapesDecode) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"raw \xc3\xa9 \xf0\x9f\x98\x80 \x7f\"", "raw \xc3\xa9 \xf0\x9f\x98\x80 \x7f"},
      {R"("a\nb" )", "a\nb"},
  };
  for (const auto& [doc, want] : cases) {
    SCOPED_TRACE(doc);
    Reader r(doc);
    auto s = r.read_str();
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(*s, want);
    EXPECT_TRUE(r.finish());
  }
}

// Strings scanned sixteen bytes at once stop where the byte-wise scan
// stops: every kind of stopping byte at every place of the first lanes.
TEST(JsonReader, WideStringScanStopsWhereTheBytewiseScanStops) {
  const std::vector<std::pair<const char*, std::string>> stops = {
      {"closing quote", "\""},        {"escape", "\\n"},           {"escaped quote", "\\\""},
      {"control byte", "\x01"},      {"two-byte UTF-8", "\xc3\xa9"}, {"four-byte UTF-8", "\xf0\x9f\x98\x80"},
      {"bad UTF-8", "\xff"},         {"DEL", "\x7f"},             {"space", " "},
  };
  const auto read = [](const std::string& doc) {
    Reader r(doc);
    std::string out;
    for (int k = 0; k < 2; ++k) {
      auto s = r.read_str();
      if (!s) return out + "error: " + s.error().to_string();
      out += "[" + std::string(*s) + "]";
    }
    return out;
  };
  const auto road = [&](bool bytewise, const std::string& doc) {
    if (bytewise) setenv(kJsonBytewiseScanVar, "1", 1);
    std::string got = read(doc);
    unsetenv(kJsonBytewiseScanVar);
    return got;
  };
  size_t errors = 0;
  for (const auto& [name, stop] : stops) {
    for (size_t before = 0; before <= 40; ++before) {
      for (size_t after : {size_t{0}, size_t{3}, size_t{17}}) {
        const std::string body = std::string(before, 'a') + stop + std::string(after, 'b');
        // Two strings back to back, and one cut off at the document's end.
        for (const std::string& doc : {"\"" + body + "\" \"" + body + "\"", "\"" + body}) {
          const std::string wide = road(false, doc);
          EXPECT_EQ(wide, road(true, doc)) << name << " after " << before << " bytes";
          errors += wide.starts_with("error");
        }
      }
    }
  }
  // The cases reach both the strings read and the faults.
  EXPECT_GT(errors, 0u);
  EXPECT_LT(errors, stops.size() * 41 * 3 * 2);
}

TEST(JsonReader, UnescapedStringsBorrowTheDocument) {
  std::string doc = R"(["abc","a\nb"])";
  Reader r(doc);
  ASSERT_TRUE(r.begin_array());
  ASSERT_TRUE(*r.next_element());
  std::string_view plain = *r.read_str();
  EXPECT_EQ(plain.data(), doc.data() + 2);
  ASSERT_TRUE(*r.next_element());
  EXPECT_EQ(*r.read_str(), "a\nb");
}

// ---- nesting --------------------------------------------------------------

std::string nested_arrays(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

std::string nested_objects(size_t depth) {
  std::string s;
  for (size_t k = 0; k < depth; ++k) s += "{\"a\":";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

TEST(JsonReader, NestingLimitIs127Containers) {
  for (auto make : {nested_arrays, nested_objects}) {
    const std::string ok = make(127);
    EXPECT_TRUE(walk_document(ok));
    EXPECT_TRUE(skip_document(ok));

    const std::string deep = make(128);
    const size_t col = (deep[0] == '[') ? 128 : 127 * 5 + 1;
    for (auto result : {walk_document(deep), skip_document(deep)}) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, "recursion limit exceeded");
      EXPECT_EQ(result.error().line, 1u);
      EXPECT_EQ(result.error().column, col);
    }
  }
}

TEST(JsonReader, DepthIsReleasedWhenContainersClose) {
  // Many siblings, each two deep, never exceed the limit; a value skipped
  // inside an open object counts the levels already open.
  std::string doc = "[";
  for (int k = 0; k < 300; ++k) doc += (k ? ",[[]]" : "[[]]");
  doc += "]";
  EXPECT_TRUE(walk_document(doc));

  const std::string too_deep = "{\"x\":" + nested_arrays(127) + "}";
  Reader r(too_deep);
  ASSERT_TRUE(r.begin_object());
  ASSERT_TRUE(*r.next_key());
  auto skipped = r.skip_value();
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().message, "recursion limit exceeded");

  const std::string deep_enough = "{\"x\":" + nested_arrays(126) + "}";
  Reader r2(deep_enough);
  ASSERT_TRUE(r2.begin_object());
  ASSERT_TRUE(*r2.next_key());
  EXPECT_TRUE(r2.skip_value());
  EXPECT_FALSE(*r2.next_key());
  EXPECT_EQ(r2.depth(), 0u);
  EXPECT_TRUE(r2.finish());
}

// ---- records --------------------------------------------------------------

// A small record reader built the way manifest records are: object or array
// form, unknown keys skipped, duplicates and missing keys refused.
struct Pair {
  uint64_t id = 0;
  std::string name;
};

JsonResult<Pair> read_pair(Reader& r) {
  static constexpr std::string_view kFields[] = {"id", "name"};
  Pair p;
  if (r.peek() == Kind::Array) {
    if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
    size_t n = 0;
    for (; n < 2; ++n) {
      auto more = r.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(r.error(invalid_length(n, "struct Pair with 2 elements")));
      if (n == 0) {
        auto v = r.read_u64();
        if (!v) return std::unexpected(v.error());
        p.id = *v;
      } else {
        auto v = r.read_string();
        if (!v) return std::unexpected(v.error());
        p.name = *v;
      }
    }
    if (auto e = r.end_array(); !e) return std::unexpected(e.error());
    return p;
  }
  if (auto b = r.begin_object("struct Pair"); !b) return std::unexpected(b.error());
  bool seen[2] = {false, false};
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    size_t field = 2;
    for (size_t k = 0; k < 2; ++k) {
      if (**key == kFields[k]) field = k;
    }
    if (field == 2) {
      if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
      continue;
    }
    if (seen[field]) return std::unexpected(r.key_error(duplicate_field(kFields[field])));
    seen[field] = true;
    if (field == 0) {
      auto v = r.read_u64();
      if (!v) return std::unexpected(v.error());
      p.id = *v;
    } else {
      auto v = r.read_string();
      if (!v) return std::unexpected(v.error());
      p.name = *v;
    }
  }
  for (size_t k = 0; k < 2; ++k) {
    if (!seen[k]) return std::unexpected(r.error(missing_field(kFields[k])));
  }
  return p;
}

TEST(JsonReader, RecordReadingConventions) {
  struct Case {
    std::string doc;
    std::string error;  // empty: reads as id 7, name "x"
  };
  const std::vector<Case> cases = {
      {R"({"id":7,"name":"x"})", ""},
      {R"( { "name" : "x" , "id" : 7 } )", ""},
      {R"({"note":{"a":[1,{"b":null}]},"id":7,"name":"\u0078"})", ""},
      {R"({"i\u0064":7,"name":"x"})", ""},
      {R"([7,"x"])", ""},
      {R"({"id":7,"name":"x","id":7})", "duplicate field `id` at line 1 column 23"},
      {R"({"id":7,"id" :8})", "duplicate field `id` at line 1 column 13"},
      {R"({"id":7})", "missing field `name` at line 1 column 8"},
      {R"({"name":"x"} )", "missing field `id` at line 1 column 12"},
      {R"({})", "missing field `id` at line 1 column 2"},
      {R"([7])", "invalid length 1, expected struct Pair with 2 elements at line 1 column 3"},
      {R"([7,"x",1])", "trailing characters at line 1 column 8"},
      {R"([7,"x",])", "trailing comma at line 1 column 8"},
      {R"("pair")", "invalid type: string \"pair\", expected struct Pair at line 1 column 6"},
      {R"({"id":null,"name":"x"})", "invalid type: null, expected u64 at line 1 column 10"},
      {R"({"id":7,"name":"x"} x)", "trailing characters at line 1 column 21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    Reader r(c.doc);
    auto p = read_pair(r);
    JsonResult<void> done = p ? r.finish() : JsonResult<void>(std::unexpected(p.error()));
    if (c.error.empty()) {
      ASSERT_TRUE(done) << done.error().to_string();
      EXPECT_EQ(p->id, 7u);
      EXPECT_EQ(p->name, "x");
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().to_string(), c.error);
    }
  }
}

TEST(JsonReader, ReadKeyStopsBeforeTheColon) {
  Reader r(R"({"a\"b" : 1})");
  ASSERT_TRUE(r.begin_object());
  auto key = r.read_key();
  ASSERT_TRUE(key && *key);
  EXPECT_EQ(**key, "a\"b");
  EXPECT_EQ(r.peek(), Kind::Other);  // the colon
  ASSERT_TRUE(r.expect_colon());
  EXPECT_EQ(*r.read_u64(), 1u);
  auto end = r.read_key();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  EXPECT_TRUE(r.finish());

  Reader bad(R"({"a" 1})");
  ASSERT_TRUE(bad.begin_object());
  ASSERT_TRUE(bad.read_key());
  auto colon = bad.expect_colon();
  ASSERT_FALSE(colon);
  EXPECT_EQ(colon.error().to_string(), "expected `:` at line 1 column 6");
}

TEST(JsonReader, EndObjectRequiresTheBrace) {
  struct Case {
    std::string doc;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"a":1})", ""},
           {R"({"a":1 , "b":2})", "trailing characters at line 1 column 10"},
           {R"({"a":1,})", "trailing comma at line 1 column 8"},
           {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
       }) {
    SCOPED_TRACE(c.doc);
    Reader r(c.doc);
    ASSERT_TRUE(r.begin_object());
    ASSERT_TRUE(*r.next_key());
    ASSERT_TRUE(r.read_u64());
    auto e = r.end_object();
    if (c.error.empty()) {
      EXPECT_TRUE(e);
      EXPECT_TRUE(r.finish());
    } else {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().to_string(), c.error);
    }
  }
}

TEST(JsonReader, TryReadNull) {
  Reader r("[null, 3]");
  ASSERT_TRUE(r.begin_array());
  ASSERT_TRUE(*r.next_element());
  EXPECT_TRUE(*r.try_read_null());
  ASSERT_TRUE(*r.next_element());
  EXPECT_FALSE(*r.try_read_null());
  EXPECT_EQ(*r.read_u64(), 3u);
  EXPECT_FALSE(*r.next_element());

  auto bad = Reader("nil").try_read_null();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "expected ident");
}

// ---- enumerations and messages ---------------------------------------------

TEST(JsonReader, UnitVariants) {
  static constexpr std::string_view kFormats[] = {"bincode_v0", "paged_v1"};
  struct Case {
    std::string doc;
    std::string result;  // index, or the error text
  };
  const std::vector<Case> cases = {
      {R"("paged_v1")", "1"},
      {R"("bincode_v0")", "0"},
      {R"({"paged_v1":null})", "1"},
      {R"( { "bincode_v0" : null } )", "0"},
      {R"("Paged_v1")",
       "unknown variant `Paged_v1`, expected `bincode_v0` or `paged_v1` at line 1 column 10"},
      {R"({"x":null})",
       "unknown variant `x`, expected `bincode_v0` or `paged_v1` at line 1 column 4"},
      {R"({"paged_v1":1})", "invalid type: integer `1`, expected unit at line 1 column 13"},
      {R"({"paged_v1":null,"a":1})", "expected value at line 1 column 16"},
      {R"(7)", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    Reader r(c.doc);
    auto v = r.read_unit_variant(kFormats);
    if (v) {
      EXPECT_EQ(std::to_string(*v), c.result);
      EXPECT_TRUE(r.finish());
      EXPECT_EQ(r.depth(), 0u);
    } else {
      EXPECT_EQ(v.error().to_string(), c.result);
    }
  }
}

TEST(JsonMessages, NameListsByCount) {
  constexpr std::string_view one[] = {"Nodes"};
  constexpr std::string_view two[] = {"bincode_v0", "paged_v1"};
  constexpr std::string_view five[] = {"Nodes", "EdgesFwd", "EdgesInv", "VectorGraph", "TextIndex"};
  constexpr std::string_view tags[] = {"$date", "$datetime", "$list", "$map", "$bytes", "$i8vec"};
  EXPECT_EQ(unknown_variant("x", one), "unknown variant `x`, expected `Nodes`");
  EXPECT_EQ(unknown_variant("x", two), "unknown variant `x`, expected `bincode_v0` or `paged_v1`");
  EXPECT_EQ(unknown_variant("nodes", five),
            "unknown variant `nodes`, expected one of `Nodes`, `EdgesFwd`, `EdgesInv`, "
            "`VectorGraph`, `TextIndex`");
  EXPECT_EQ(unknown_field("x", tags),
            "unknown field `x`, expected one of `$date`, `$datetime`, `$list`, `$map`, "
            "`$bytes`, `$i8vec`");
  EXPECT_EQ(unknown_variant("x", std::span<const std::string_view>{}),
            "unknown variant `x`, there are no variants");
  EXPECT_EQ(invalid_length(14, "struct SstDescriptor with 23 elements"),
            "invalid length 14, expected struct SstDescriptor with 23 elements");
  EXPECT_EQ(invalid_value(found_integer(int64_t{-1}), "u64"),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(invalid_type(kFoundMap, "a string"), "invalid type: map, expected a string");
  EXPECT_EQ(missing_field("created_at"), "missing field `created_at`");
  EXPECT_EQ(duplicate_field("row_count"), "duplicate field `row_count`");
}

TEST(JsonReader, ErrorAtCurrentPositionAcrossLines) {
  Reader r("{\n  \"a\": 1\n}");
  ASSERT_TRUE(r.begin_object());
  ASSERT_TRUE(*r.next_key());
  ASSERT_TRUE(r.read_u64());
  EXPECT_EQ(r.position(), (Position{2, 8}));
  EXPECT_FALSE(*r.next_key());
  EXPECT_EQ(r.error("custom").to_string(), "custom at line 3 column 1");
}

}  // namespace
}  // namespace velk::json
