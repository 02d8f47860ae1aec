#include "storage/record/value.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/quantize.h"

namespace velk {
namespace {

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInff = std::numeric_limits<float>::infinity();

TEST(ValueDebug, EveryVariant) {
  struct Case {
    Value v;
    const char* text;
  };
  const Case cases[] = {
      {Value(), "Null"},
      {Value::boolean(true), "Bool(true)"},
      {Value::boolean(false), "Bool(false)"},
      {Value::i64(-42), "I64(-42)"},
      {Value::i64(std::numeric_limits<int64_t>::min()), "I64(-9223372036854775808)"},
      {Value::f64(1.0), "F64(1.0)"},
      {Value::f64(1e16), "F64(1e16)"},
      {Value::f64(0.00001), "F64(1e-5)"},
      {Value::f64(0.0001), "F64(0.0001)"},
      {Value::f64(std::nan("")), "F64(NaN)"},
      {Value::str("a\"b\\c\t\n\r\x01" "\xC3\xA9"), "Str(\"a\\\"b\\\\c\\t\\n\\r\\u{1}\xC3\xA9\")"},
      {Value::str(std::string("x\0y", 3)), "Str(\"x\\0y\")"},
      {Value::bytes({0, 7, 255}), "Bytes([0, 7, 255])"},
      {Value::bytes({}), "Bytes([])"},
      {Value::vec({1.0f, 0.1f, -2.5f}), "Vec([1.0, 0.1, -2.5])"},
      {Value::vec({}), "Vec([])"},
      {Value::vec_i8({1, -2}, 0.5f), "VecI8 { codes: [1, -2], scale: 0.5 }"},
      {Value::vec_i8({}, 0.0f), "VecI8 { codes: [], scale: 0.0 }"},
      {Value::date(-1), "Date(-1)"},
      {Value::datetime(1700000000000000), "DateTime(1700000000000000)"},
      {Value::list({}), "List([])"},
      {Value::list({Value(), Value::str("x"), Value::list({Value::i64(1)})}), "List([Null, Str(\"x\"), List([I64(1)])])"},
      {Value::map({}), "Map({})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.fmt_debug(), c.text);
}

TEST(ValueDebug, MapListsEntriesInNameOrder) {
  PropertyMap m;
  m.insert("b", Value());
  m.insert("a", Value::i64(1));
  EXPECT_EQ(Value::map(m).fmt_debug(), "Map({\"a\": I64(1), \"b\": Null})");
}

TEST(PropertyMap, OrdersByBytesAndReplaces) {
  PropertyMap m;
  m.insert("ab", Value::i64(1));
  m.insert("a", Value::i64(2));
  m.insert("\xC3\xA9", Value::i64(3));  // above every ASCII name
  m.insert("B", Value::i64(4));         // upper case sorts before lower case
  m.insert("a", Value::str("new"));
  ASSERT_EQ(m.size(), 4u);
  std::vector<std::string> names;
  for (const auto& [name, value] : m) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "ab", "\xC3\xA9"}));
  EXPECT_EQ(*m.get("a"), Value::str("new"));
  EXPECT_EQ(m.get("zz"), nullptr);

  auto removed = m.remove("ab");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, Value::i64(1));
  EXPECT_FALSE(m.remove("ab").has_value());
  EXPECT_EQ(m.size(), 3u);
  EXPECT_FALSE(m.contains("ab"));
}

TEST(PropertyMap, FromEntriesSortsAndLastWins) {
  auto m = PropertyMap::from_entries(
      {{"c", Value::i64(1)}, {"a", Value::i64(2)}, {"c", Value::i64(3)}, {"b", Value()}, {"a", Value::i64(4)}});
  PropertyMap expected;
  expected.insert("a", Value::i64(4));
  expected.insert("b", Value());
  expected.insert("c", Value::i64(3));
  EXPECT_EQ(m, expected);
  // Names already ascending take a shortcut, which must still keep the
  // last of equal neighbours.
  EXPECT_EQ(PropertyMap::from_entries({{"a", Value::i64(1)}, {"a", Value::i64(2)}, {"b", Value::i64(3)}}),
            (PropertyMap{{"a", Value::i64(2)}, {"b", Value::i64(3)}}));
  EXPECT_EQ(PropertyMap::from_entries({{"a", Value::i64(1)}, {"b", Value::i64(3)}}),
            (PropertyMap{{"a", Value::i64(1)}, {"b", Value::i64(3)}}));
}

TEST(Value, CopiesAreDeep) {
  PropertyMap inner;
  inner.insert("k", Value::list({Value::i64(1)}));
  Value a = Value::map(inner);
  Value b = a;
  b.get_if<PropertyMap>()->get_mut("k")->get_if<Value::List>()->push_back(Value::i64(2));
  EXPECT_EQ(a.fmt_debug(), "Map({\"k\": List([I64(1)])})");
  EXPECT_EQ(b.fmt_debug(), "Map({\"k\": List([I64(1), I64(2)])})");
  EXPECT_NE(a, b);
}

TEST(Value, VariantsWithSamePayloadBitsDiffer) {
  EXPECT_NE(Value::i64(5), Value::datetime(5));
  EXPECT_NE(Value::date(5), Value::datetime(5));
  EXPECT_EQ(Value::date(5).kind(), Value::Kind::Date);
  EXPECT_EQ(Value::map({}).kind(), Value::Kind::Map);
}

TEST(QuantizeInt8, Cases) {
  struct Case {
    std::vector<float> in;
    float scale;
    std::vector<int8_t> codes;
  };
  const Case cases[] = {
      {{127.0f, -63.5f, 2.5f, -0.5f, kNaNf}, 1.0f, {127, -64, 3, -1, 0}},
      {{254.0f, 3.0f, -1.0f}, 2.0f, {127, 2, -1}},
      {{kInff, 127.0f}, 1.0f, {0, 127}},
      {{-kInff, kNaNf}, 0.0f, {0, 0}},
      {{0.0f, -0.0f}, 0.0f, {0, 0}},
      {{}, 0.0f, {}},
      // The most negative element sets the scale and maps to -127, never -128.
      {{-127.0f, 1.0f}, 1.0f, {-127, 1}},
  };
  for (const auto& c : cases) {
    VecI8 q = quantize_int8(c.in);
    EXPECT_EQ(q.scale, c.scale);
    EXPECT_EQ(q.codes, c.codes);
  }
  // A tiny maximum still yields finite, in-range codes.
  VecI8 tiny = quantize_int8(std::vector<float>{std::numeric_limits<float>::denorm_min(), 0.0f});
  EXPECT_EQ(tiny.codes.size(), 2u);
  EXPECT_EQ(tiny.codes[1], 0);
}

}  // namespace
}  // namespace velk
