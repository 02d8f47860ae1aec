#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "query/exec/query_error.h"
#include "query/exec/values/value.h"
#include "test_values.h"

namespace velk::exec {
namespace {

using namespace testing;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const char* name(Ordering o) {
  switch (o) {
    case Ordering::Less: return "Less";
    case Ordering::Equal: return "Equal";
    case Ordering::Greater: return "Greater";
    default: return "Incomparable";
  }
}

TEST(RuntimeValueCompare, Table) {
  struct Case {
    RuntimeValue a, b;
    Ordering want;
  };
  const Case cases[] = {
      {I(1), F(1.0), Ordering::Equal},
      {I(2), F(1.5), Ordering::Greater},
      {F(kNaN), F(kNaN), Ordering::Incomparable},
      {F(kNaN), I(1), Ordering::Incomparable},
      {Nul(), Nul(), Ordering::Incomparable},
      {L({I(1)}), L({I(1)}), Ordering::Incomparable},
      {S("a"), S("ab"), Ordering::Less},
      {S("B"), S("a"), Ordering::Less},
      {B(false), B(true), Ordering::Less},
      {F(-0.0), F(0.0), Ordering::Equal},
      {RuntimeValue::date(1), RuntimeValue::datetime(1), Ordering::Incomparable},
      {S("1"), I(1), Ordering::Incomparable},
      {RuntimeValue::datetime(-5), RuntimeValue::datetime(3), Ordering::Less},
      {I(std::numeric_limits<int64_t>::max()), I(std::numeric_limits<int64_t>::max() - 1), Ordering::Greater},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name(RuntimeValue::compare(c.a, c.b)), std::string(name(c.want))) << dbg(c.a) << " vs " << dbg(c.b);
    // Antisymmetry.
    Ordering rev = c.want == Ordering::Less ? Ordering::Greater : c.want == Ordering::Greater ? Ordering::Less : c.want;
    EXPECT_EQ(name(RuntimeValue::compare(c.b, c.a)), std::string(name(rev))) << dbg(c.b) << " vs " << dbg(c.a);
  }
}

TEST(RuntimeValueEquality, QueryAndStructural) {
  // `equals` is three-valued (nullopt: unknown); `eq` is structural.
  const std::optional<bool> kUnknown;
  struct Case {
    RuntimeValue a, b;
    std::optional<bool> equals;
    bool structural;
  };
  const Case cases[] = {
      {Nul(), Nul(), kUnknown, true},
      {I(1), F(1.0), true, false},
      // Elements compare by `=`: a false decides, an unknown stays unknown.
      {L({I(1), Nul()}), L({I(1), Nul()}), kUnknown, true},
      {L({I(1), Nul()}), L({I(2), Nul()}), false, false},
      {L({I(1)}), L({I(1), I(2)}), false, false},
      {L({I(1)}), L({F(1.0)}), true, false},
      {RuntimeValue::map({{"a", I(1)}}), RuntimeValue::map({{"a", F(1.0)}}), true, false},
      {RuntimeValue::map({{"k", Nul()}}), RuntimeValue::map({{"k", Nul()}}), kUnknown, true},
      {RuntimeValue::map({{"a", I(1)}}), RuntimeValue::map({{"b", Nul()}}), false, false},
      {RuntimeValue::vector({1, 2}), RuntimeValue::vector({1, 2}), false, true},
      {node(1, {"A"}, {{"x", I(1)}}), node(1, {"B"}, {{"x", I(2)}}), true, false},
      {rel("T", 1, 2, {{"w", I(1)}}), rel("T", 1, 2), true, false},
      {rel("T", 1, 2), rel("T", 2, 1), false, false},
      {F(kNaN), F(kNaN), false, false},
      {I((int64_t{1} << 53) + 1), F(static_cast<double>(int64_t{1} << 53)), true, false},
      {RuntimeValue::path({node(1), rel("T", 1, 2), node(2)}), RuntimeValue::path({node(1), rel("T", 1, 2), node(2)}),
       true, true},
      {RuntimeValue::path({node(1)}), RuntimeValue::path({node(2)}), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RuntimeValue::equals(c.a, c.b), c.equals) << dbg(c.a) << " = " << dbg(c.b);
    EXPECT_EQ(RuntimeValue::cypher_eq(c.a, c.b), c.equals.value_or(false)) << dbg(c.a) << " = " << dbg(c.b);
    EXPECT_EQ(RuntimeValue::eq(c.a, c.b), c.structural) << dbg(c.a) << " eq " << dbg(c.b);
  }
}

TEST(RuntimeValueDisplay, TextForms) {
  struct Case {
    RuntimeValue v;
    const char* want;  // nullptr: no text form
  };
  const Case cases[] = {
      {F(3.0), "3"},
      {F(-0.0), "-0"},
      {F(0.1), "0.1"},
      {F(1e21), "1000000000000000000000"},
      {F(1.5e-7), "0.00000015"},
      {F(kNaN), "NaN"},
      {F(-std::numeric_limits<double>::infinity()), "-inf"},
      {I(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {B(true), "true"},
      {S("x y"), "x y"},
      {RuntimeValue::date(-1), "1969-12-31"},
      {RuntimeValue::date(19000), "2022-01-08"},
      {RuntimeValue::date(-719529), "-0001-12-31"},
      {RuntimeValue::date(std::numeric_limits<int32_t>::max()), nullptr},
      {RuntimeValue::datetime(0), "1970-01-01T00:00:00Z"},
      {RuntimeValue::datetime(1500), "1970-01-01T00:00:00.001500Z"},
      {RuntimeValue::datetime(1000), "1970-01-01T00:00:00.001Z"},
      {RuntimeValue::datetime(-1), "1969-12-31T23:59:59.999999Z"},
      {RuntimeValue::datetime(1700000000123456), "2023-11-14T22:13:20.123456Z"},
      {RuntimeValue::datetime(std::numeric_limits<int64_t>::min()), nullptr},
      {Nul(), nullptr},
      {L({}), nullptr},
      {node(1), nullptr},
  };
  for (const auto& c : cases) {
    auto got = c.v.to_display_string();
    if (c.want) {
      ASSERT_TRUE(got) << dbg(c.v);
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_FALSE(got) << dbg(c.v) << " -> " << *got;
    }
  }
  std::string hundreds = "1" + std::string(300, '0');
  EXPECT_EQ(F(1e300).to_display_string(), hundreds);
}

TEST(RuntimeValueDisplay, DebugRendering) {
  EXPECT_EQ(dbg(Nul()), "Null");
  EXPECT_EQ(dbg(F(1.0)), "Float(1.0)");
  EXPECT_EQ(dbg(F(1e16)), "Float(1e16)");
  EXPECT_EQ(dbg(S("a\"\n")), "String(\"a\\\"\\n\")");
  EXPECT_EQ(dbg(RuntimeValue::map({{"b", L({I(1), B(true)})}, {"a", RuntimeValue::date(3)}})),
            "Map({\"a\": Date(3), \"b\": List([Integer(1), Bool(true)])})");
  EXPECT_EQ(dbg(RuntimeValue::vector8({1, -2}, 0.5f)), "Vector8 { codes: [1, -2], scale: 0.5 }");
  EXPECT_EQ(dbg(RuntimeValue::bytes({1, 255})), "Bytes([1, 255])");
  EXPECT_EQ(dbg(node(1, {"A", "B"}, {{"k", I(1)}})),
            "Node(NodeValue { id: NodeId(00000000-0000-0000-0000-000000000001), labels: {\"A\", \"B\"}, "
            "properties: {\"k\": Integer(1)} })");
  EXPECT_EQ(dbg(rel("KNOWS", 1, 2)),
            "Rel(RelValue { edge_type: \"KNOWS\", src: NodeId(00000000-0000-0000-0000-000000000001), "
            "dst: NodeId(00000000-0000-0000-0000-000000000002), properties: {} })");
  std::string out;
  fmt_debug_optional(out, nullptr);
  RuntimeValue one = I(1);
  fmt_debug_optional(out, &one);
  EXPECT_EQ(out, "NoneSome(Integer(1))");
}

TEST(RuntimeValueTypeNames, Table) {
  EXPECT_EQ(RuntimeValue::vector8({1}, 1).type_name(), "VECTOR");
  EXPECT_EQ(RuntimeValue::vector({1}).type_name(), "VECTOR");
  EXPECT_EQ(rel("T", 1, 2).type_name(), "RELATIONSHIP");
  EXPECT_EQ(RuntimeValue::path({}).type_name(), "PATH");
  EXPECT_EQ(B(true).type_name(), "BOOLEAN");
}

TEST(RuntimeValueEncodeKey, Examples) {
  auto key = [](const RuntimeValue& v) {
    std::string s;
    v.encode_key(s);
    return s;
  };
  EXPECT_EQ(key(RuntimeValue::map({{"a", I(1)}, {"b", L({B(true), Nul()})}})), "M2:1=aI1;1=bL2:B1Z;");
  EXPECT_EQ(key(F(1.5)), "F3ff8000000000000;");
  EXPECT_EQ(key(RuntimeValue::vector({1.0f, -2.0f})), "V2:3f800000c0000000");
  // Values equal under `=` share a key, also inside lists and maps.
  EXPECT_EQ(key(F(0.0)), key(F(-0.0)));
  EXPECT_EQ(key(F(0.0)), key(I(0)));
  EXPECT_EQ(key(I(1)), key(F(1.0)));
  EXPECT_EQ(key(L({I(1)})), key(L({F(1.0)})));
  EXPECT_EQ(key(RuntimeValue::map({{"k", I(-3)}})), key(RuntimeValue::map({{"k", F(-3.0)}})));
  EXPECT_NE(key(I(1)), key(F(1.5)));
  EXPECT_NE(key(I(INT64_MAX)), key(F(0x1p63)));
  EXPECT_EQ(key(F(NAN)), key(F(NAN)));
  EXPECT_EQ(key(S("héllo")), "S6:héllo");
  EXPECT_EQ(key(I(-12)), "I-12;");
  EXPECT_EQ(key(RuntimeValue::date(-3)), "D-3;");
  EXPECT_EQ(key(RuntimeValue::datetime(7)), "T7;");
  EXPECT_EQ(key(RuntimeValue::bytes({0, 171})), "Y2:00ab");
  EXPECT_EQ(key(RuntimeValue::vector8({-1, 2}, 1.0f)), "W3f800000:2:ff02");
  EXPECT_EQ(key(node(1, {"A"}, {{"x", I(1)}})), "N00000000-0000-0000-0000-000000000001;");
  EXPECT_EQ(key(rel("T", 1, 2, {{"x", I(1)}})),
            "R1:T00000000-0000-0000-0000-000000000001>00000000-0000-0000-0000-000000000002;");
  EXPECT_EQ(key(RuntimeValue::path({node(1)})), "P1:N00000000-0000-0000-0000-000000000001;");
}

TEST(RuntimeValueConversion, FromStoredValues) {
  PropertyMap inner{{"z", Value::list({Value::i64(1), Value::str("s")})}, {"a", Value::f64(2.5)}};
  Value stored = Value::map(inner);
  RuntimeValue v = into_runtime(stored);
  ASSERT_EQ(v.kind(), RuntimeValue::Kind::Map);
  EXPECT_EQ(dbg(v), "Map({\"a\": Float(2.5), \"z\": List([Integer(1), String(\"s\")])})");
  EXPECT_EQ(into_runtime(Value::vec_i8({2, -4}, 0.5f)).kind(), RuntimeValue::Kind::Vector8);
  EXPECT_EQ(dbg(into_runtime(Value::date(5))), "Date(5)");
  EXPECT_EQ(dbg(into_runtime(Value::bytes({9}))), "Bytes([9])");

  PropertyMap props{{"age", Value::i64(3)}};
  EXPECT_TRUE(value_map_entry_equals(props, "age", F(3.0)));
  EXPECT_FALSE(value_map_entry_equals(props, "age", I(4)));
  EXPECT_FALSE(value_map_entry_equals(props, "name", I(3)));
}

// Small maps are searched by a scan, larger ones (up to 10 keys here) by
// bisection: both must find
// exactly the keys held, among keys that share a length, a first or a last
// byte, or a prefix.
TEST(ValueMapLookup, FindsExactlyTheKeysHeld) {
  const std::vector<std::string> pool = {"", "a", "b", "ab", "ac", "bb", "abc", "abd", "xbc", "a.b", "name", "namf", "n",
                                         "nam", "namee", "Name", "x", "y", "zz", "z"};
  for (size_t n = 1; n <= pool.size(); ++n) {
    ValueMap m;
    // Every other key of the pool's first n, so that near misses stay out.
    for (size_t i = 0; i < n; i += 2) m.insert(pool[i], RuntimeValue::integer(static_cast<int64_t>(i)));
    for (size_t i = 0; i < pool.size(); ++i) {
      const RuntimeValue* v = m.get(pool[i]);
      if (i < n && i % 2 == 0) {
        ASSERT_NE(v, nullptr) << n << " " << pool[i];
        EXPECT_EQ(*v->as_integer(), static_cast<int64_t>(i));
      } else {
        EXPECT_EQ(v, nullptr) << n << " " << pool[i];
      }
    }
  }
}

TEST(QueryErrors, DisplayTexts) {
  EXPECT_EQ(ExecError::row_cap(1000).to_string(), "query exceeded the configured row cap of 1000");
  EXPECT_EQ(ExecError::timeout().to_string(), "query exceeded the configured timeout");
  EXPECT_EQ(ExecError::runtime("boom").to_string(), "runtime: boom");
  EXPECT_EQ(ExecError::constraint_violation("dup").to_string(), "constraint violation: dup");
  EXPECT_EQ(ExecError(EvalError{"integer division by zero", Span{7, 12}}).to_string(),
            "EvalError: integer division by zero at [7..12)");
  EXPECT_EQ((LowerError{"m", Span{0, 5}, LowerErrorKind::InvalidUnion}).to_string(), "InvalidUnion: m at [0..5)");
  EXPECT_EQ(EvalError("x", Span{4, 4}).to_string(), "EvalError: x at [4..4)");
  // The storage deadline becomes the query timeout; other storage errors are wrapped.
  EXPECT_EQ(ExecError(StorageError::timeout()).kind(), ExecError::Kind::Timeout);
  ExecError wrapped(StorageError::invariant("bad"));
  EXPECT_EQ(wrapped.kind(), ExecError::Kind::Storage);
  EXPECT_EQ(wrapped.to_string(), "storage: " + StorageError::invariant("bad").to_string());
}

}  // namespace
}  // namespace velk::exec
