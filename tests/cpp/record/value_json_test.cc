#include "storage/record/value_json.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/json_reader.h"
#include "read_json_whole.h"

namespace velk {
namespace {

Result<Value, json::JsonError> read_value(std::string_view text) { return read_json_whole<Value>(text); }
Result<PropertyMap, json::JsonError> read_map(std::string_view text) { return read_json_whole<PropertyMap>(text); }

std::string nested_lists(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "{\"$list\":[";
  for (int i = 0; i < n; ++i) s += "]}";
  return s;
}

TEST(ValueJson, ExampleMapIsByteExactAndRoundTrips) {
  PropertyMap m;
  m.insert("d", Value::list({Value(), Value::str("x")}));
  m.insert("c", Value::date(19000));
  m.insert("b", Value::vec({1.0f, 0.5f}));
  m.insert("a", Value::i64(1));
  std::string out;
  m.to_json(out);
  EXPECT_EQ(out, R"({"a":1,"b":[1.0,0.5],"c":{"$date":19000},"d":{"$list":[null,"x"]}})");
  auto back = read_map(out);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, m);
}

// Every variant, empty containers included, is written as shown and reads
// back as the same variant.
TEST(ValueJson, WriteAndReadBack) {
  PropertyMap inner;
  inner.insert("k", Value::bytes({1, 255}));
  struct Case {
    Value v;
    const char* text;
  };
  const Case cases[] = {
      {Value(), "null"},
      {Value::boolean(true), "true"},
      {Value::i64(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value::i64(5), "5"},
      {Value::f64(1.0), "1.0"},
      {Value::f64(-0.0), "-0.0"},
      {Value::f64(1e16), "1e+16"},
      {Value::f64(0.00001), "0.00001"},
      {Value::f64(1e-6), "1e-6"},
      {Value::str("q\"\n\x01\xC3\xA9/\x7F\\"), "\"q\\\"\\n\\u0001\xC3\xA9/\x7F\\\\\""},
      {Value::bytes({}), R"({"$bytes":[]})"},
      {Value::bytes({0, 128, 255}), R"({"$bytes":[0,128,255]})"},
      {Value::vec({}), "[]"},
      {Value::vec({1e12f, 1e13f, 0.000001f, 0.0000001f}), "[1000000000000.0,1e+13,0.000001,1e-7]"},
      {Value::vec_i8({1, -2}, 0.5f), R"({"$i8vec":[0.5,[1,-2]]})"},
      {Value::vec_i8({-128, 127}, 0.0f), R"({"$i8vec":[0.0,[-128,127]]})"},
      {Value::date(std::numeric_limits<int32_t>::min()), R"({"$date":-2147483648})"},
      {Value::datetime(std::numeric_limits<int64_t>::max()), R"({"$datetime":9223372036854775807})"},
      {Value::list({}), R"({"$list":[]})"},
      {Value::list({Value::list({Value::i64(1)}), Value::vec({2.0f})}), R"({"$list":[{"$list":[1]},[2.0]]})"},
      {Value::map({}), R"({"$map":{}})"},
      {Value::map(inner), R"({"$map":{"k":{"$bytes":[1,255]}}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.to_json_string(), c.text);
    auto back = read_value(c.text);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error().to_string();
    EXPECT_EQ(*back, c.v) << c.text;
    EXPECT_EQ(back->kind(), c.v.kind()) << c.text;
  }
}

TEST(ValueJson, NonFiniteF64IsWrittenNullAndReadsAsNull) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    std::string text = Value::f64(d).to_json_string();
    EXPECT_EQ(text, "null");
    EXPECT_EQ(*read_value(text), Value());
  }
}

TEST(ValueJson, ReadsNumbersAndVectors) {
  struct Case {
    const char* text;
    Value v;
  };
  const Case cases[] = {
      {"5", Value::i64(5)},
      {"-5", Value::i64(-5)},
      {"5.0", Value::f64(5.0)},
      {"5e0", Value::f64(5.0)},
      {"9223372036854775807", Value::i64(std::numeric_limits<int64_t>::max())},
      // Integers the signed range cannot hold read as floats, never wrapped.
      {"9223372036854775808", Value::f64(9223372036854775808.0)},
      {"18446744073709551615", Value::f64(18446744073709551615.0)},
      {"18446744073709551616", Value::f64(18446744073709551616.0)},
      {"-9223372036854775809", Value::f64(-9223372036854775809.0)},
      {"-0", Value::f64(-0.0)},
      {"[1,2.5]", Value::vec({1.0f, 2.5f})},
      {" [ ] ", Value::vec({})},
      {"[0.1]", Value::vec({0.1f})},
      {"{}", Value()},
      {" { \"$date\" : 7 } ", Value::date(7)},
      {R"({"$i8vec":[1,[-128]]})", Value::vec_i8({-128}, 1.0f)},
  };
  for (const auto& c : cases) {
    auto v = read_value(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().to_string();
    EXPECT_EQ(v->fmt_debug(), c.v.fmt_debug()) << c.text;
  }
  EXPECT_TRUE(std::signbit(*read_value("-0")->as_f64()));
}

TEST(ValueJson, ReadErrors) {
  struct Case {
    const char* text;
    const char* message_start;  // the message before " at line ..."
  };
  const Case cases[] = {
      {R"({"$date":1,"x":2})", "$date map must have exactly one key"},
      {R"({"$datetime":1,"$datetime":2})", "$datetime map must have exactly one key"},
      {R"({"$list":[],"a":1})", "$list map must have exactly one key"},
      {R"({"$map":{},"a":1})", "$map map must have exactly one key"},
      {R"({"$bytes":[],"a":1})", "$bytes map must have exactly one key"},
      {R"({"$i8vec":[1,[]],"a":1})", "$i8vec map must have exactly one key"},
      {R"({"x":1})", "unknown field `x`, expected one of `$date`, `$datetime`, `$list`, `$map`, `$bytes`, `$i8vec`"},
      {R"({"$Date":1})", "unknown field `$Date`"},
      // An error inside the first member's value comes before the key count.
      {R"({"$date":1.5,"x":2})", "invalid type: floating point `1.5`"},
      {R"({"$date":2147483648})", "invalid value: integer `2147483648`"},
      {R"({"$date":-2147483649})", "invalid value: integer `-2147483649`"},
      {R"({"$date":"1"})", "invalid type"},
      {R"({"$datetime":9223372036854775808})", "invalid value"},
      {R"({"$datetime":1e3})", "invalid type"},
      {R"({"$datetime":18446744073709551616})", "invalid type"},
      {R"({"$bytes":[256]})", "invalid value: integer `256`"},
      {R"({"$bytes":[-1]})", "invalid value: integer `-1`"},
      {R"({"$bytes":[1.0]})", "invalid type"},
      {R"({"$bytes":"ab"})", "invalid type"},
      {R"({"$list":{}})", "invalid type"},
      {R"({"$map":[]})", "invalid type"},
      {R"({"$map":{"a":[null]}})", "invalid type: null"},
      {R"({"$i8vec":[1.0]})", "invalid length 1"},
      {R"({"$i8vec":[]})", "invalid length 0"},
      {R"({"$i8vec":[1.0,[1],3]})", "trailing characters"},
      {R"({"$i8vec":[1.0,[128]]})", "invalid value: integer `128`"},
      {R"({"$i8vec":[1.0,[-129]]})", "invalid value: integer `-129`"},
      {R"({"$i8vec":[1.0,[1.5]]})", "invalid type: floating point `1.5`"},
      {R"({"$i8vec":[null,[1]]})", "invalid type: null"},
      {R"({"$i8vec":{}})", "invalid type"},
      {R"({"$i8vec":[1.0,3]})", "invalid type"},
      {"[1,null]", "invalid type: null"},
      {"[1,\"a\"]", "invalid type"},
      {"[1,true]", "invalid type"},
      {"[[1]]", "invalid type"},
      {"[1,{}]", "invalid type"},
      {"", ""},
      {"[1,", ""},
      {"nul", ""},
      {"}", ""},
  };
  for (const auto& c : cases) {
    auto v = read_value(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    const json::JsonError& e = v.error();
    EXPECT_TRUE(e.message.starts_with(c.message_start)) << c.text << " gave: " << e.message;
    EXPECT_GE(e.line, 1u) << c.text;
  }
}

TEST(ValueJson, MapReading) {
  auto m = read_map(R"({"a":1,"a":2})");
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ(*m->get("a"), Value::i64(2));

  auto unordered = read_map(R"({"c":1,"b":{},"a":2,"c":3})");
  ASSERT_TRUE(unordered.has_value());
  std::string out;
  unordered->to_json(out);
  EXPECT_EQ(out, R"({"a":2,"b":null,"c":3})");

  for (const char* bad : {"[]", "null", "1", R"({"a":})", R"({"a":1)"}) {
    EXPECT_FALSE(read_map(bad).has_value()) << bad;
  }
  EXPECT_TRUE(read_map("[]").error().message.starts_with("invalid type: sequence, expected a map"))
      << read_map("[]").error().message;
}

TEST(ValueJson, NestingLimit) {
  // Each tagged list opens two levels: 63 lists stay within 127 levels.
  EXPECT_TRUE(read_value(nested_lists(63)).has_value());
  EXPECT_FALSE(read_value(nested_lists(64)).has_value());

  // A level-by-level count: a $list costs two, a Vec one, so 63 lists and a
  // Vec need exactly 127 levels; a $date instead also fits, a $i8vec (three)
  // does not.
  std::string open, close;
  for (int i = 0; i < 63; ++i) {
    open += "{\"$list\":[";
    close += "]}";
  }
  EXPECT_TRUE(read_value(open + "[1.0]" + close).has_value());
  EXPECT_TRUE(read_value(open + R"({"$date":1})" + close).has_value());
  auto deep = read_value(open + R"({"$i8vec":[1.0,[1]]})" + close);
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(deep.error().message.starts_with("recursion limit exceeded")) << deep.error().message;

  auto too_deep = read_value(nested_lists(128));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_TRUE(too_deep.error().message.starts_with("recursion limit exceeded")) << too_deep.error().message;
}

TEST(ValueJson, NestingCostMatchesReader) {
  // The writer-side measure agrees with what the reader opens.
  Value v = Value::vec_i8({1}, 1.0f);
  for (int i = 0; i < 10; ++i) v = i % 2 ? Value::list({v}) : Value::map(PropertyMap{{"k", v}});
  const std::string text = v.to_json_string();
  json::Reader r(text);
  size_t deepest = 0;
  // Walk the whole document, tracking the deepest level the reader reaches.
  std::function<void()> walk = [&]() {
    switch (r.peek()) {
      case json::Kind::Array: {
        ASSERT_TRUE(r.begin_array().has_value());
        deepest = std::max(deepest, r.depth());
        while (*r.next_element()) walk();
        break;
      }
      case json::Kind::Object: {
        ASSERT_TRUE(r.begin_object().has_value());
        deepest = std::max(deepest, r.depth());
        while (*r.next_key()) walk();
        break;
      }
      default:
        ASSERT_TRUE(r.skip_value().has_value());
    }
  };
  walk();
  EXPECT_EQ(deepest, v.json_nesting());
  EXPECT_EQ(PropertyMap({{"x", v}}).json_nesting(), v.json_nesting() + 1);
}

TEST(ValueJson, NonFiniteVectorDetection) {
  const float nan = std::nanf("");
  EXPECT_FALSE(Value::vec({1.0f}).has_non_finite_vector());
  EXPECT_TRUE(Value::vec({1.0f, nan}).has_non_finite_vector());
  EXPECT_TRUE(Value::vec_i8({1}, std::numeric_limits<float>::infinity()).has_non_finite_vector());
  EXPECT_TRUE(Value::list({Value::map(PropertyMap{{"x", Value::vec({nan})}})}).has_non_finite_vector());
  // A scalar NaN has its own written form and is not refused.
  EXPECT_FALSE(Value::f64(std::nan("")).has_non_finite_vector());
  PropertyMap m{{"a", Value::vec({1.0f})}, {"emb", Value::vec({nan})}, {"z", Value::vec({nan})}};
  EXPECT_EQ(m.non_finite_vector_property(), std::optional<std::string_view>("emb"));
}

}  // namespace
}  // namespace velk
