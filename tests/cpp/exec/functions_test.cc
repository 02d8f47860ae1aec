#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "query/exec/functions/functions.h"
#include "test_values.h"

namespace velk::exec::expr {
namespace {

using namespace velk::exec::testing;

std::string call(std::string_view name, std::vector<RuntimeValue> args) {
  auto r = call_scalar_function(name, args, Span{0, 1});
  return r ? dbg(*r) : "error: " + r.error().message;
}

struct Case {
  const char* name;
  std::vector<RuntimeValue> args;
  std::string want;
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    std::string args;
    for (const auto& a : c.args) args += dbg(a) + " ";
    EXPECT_EQ(call(c.name, c.args), c.want) << c.name << "(" << args << ")";
  }
}

TEST(ScalarFunctions, RegistryKnowsExactly47Names) {
  EXPECT_EQ(scalar_function_names().size(), 47u);
  run({{"foo", {I(1)}, "error: function `foo` is not supported in v0"},
       {"a.b", {I(1)}, "error: function `a.b` is not supported in v0"},
       {"count", {I(1)}, "error: function `count` is not supported in v0"},
       {"toupper", {S("abc")}, "String(\"ABC\")"}});
}

TEST(ScalarFunctions, Numeric) {
  const double nan = std::nan("");
  run({
      {"abs", {}, "error: `abs` expects exactly 1 argument"},
      {"abs", {I(1), I(2)}, "error: `abs` expects exactly 1 argument"},
      {"abs", {S("x")}, "Null"},
      {"abs", {I(-2)}, "Integer(2)"},
      {"abs", {F(-2.5)}, "Float(2.5)"},
      {"abs", {F(-0.0)}, "Float(0.0)"},
      {"abs", {I(std::numeric_limits<int64_t>::min())}, "error: integer overflow"},
      {"abs", {I(std::numeric_limits<int64_t>::min() + 1)}, "Integer(9223372036854775807)"},
      {"ceil", {I(2)}, "Float(2.0)"},
      {"round", {F(0.5)}, "Float(1.0)"},
      {"round", {F(-0.5)}, "Float(-1.0)"},
      {"round", {F(2.5)}, "Float(3.0)"},
      {"floor", {F(-1.5)}, "Float(-2.0)"},
      {"sign", {F(-0.0)}, "Integer(0)"},
      {"sign", {F(nan)}, "Integer(0)"},
      {"sign", {I(-9)}, "Integer(-1)"},
      {"sqrt", {I(-1)}, "Float(NaN)"},
      {"sqrt", {S("4")}, "Null"},
      {"range", {I(0), I(10), I(3)}, "List([Integer(0), Integer(3), Integer(6), Integer(9)])"},
      {"range", {I(5), I(1), I(-2)}, "List([Integer(5), Integer(3), Integer(1)])"},
      {"range", {I(1), I(0)}, "List([])"},
      {"range", {I(0), I(0)}, "List([Integer(0)])"},
      {"range", {I(1), I(5), I(0)}, "error: range(): step must be non-zero"},
      {"range", {F(1.0), I(5)}, "error: range() expects an integer, got FLOAT"},
      {"range", {Nul(), S("a")}, "error: range() expects an integer, got STRING"},
      {"range", {Nul(), I(5), I(0)}, "Null"},
      {"range", {I(1)}, "error: range(start, end[, step]) expects two or three integers"},
      {"range", {I(9223372036854775806), I(9223372036854775807), I(5)}, "List([Integer(9223372036854775806)])"},
      {"range", {I(std::numeric_limits<int64_t>::min()), I(std::numeric_limits<int64_t>::max())},
       "error: range(): the list would hold more than 100000000 elements"},
  });
}

TEST(ScalarFunctions, Strings) {
  run({
      {"left", {S("héllo"), I(2)}, "String(\"hé\")"},
      {"right", {S("abc"), I(10)}, "String(\"abc\")"},
      {"right", {S("añb"), I(2)}, "String(\"ñb\")"},
      {"left", {S("abc"), I(-1)}, "error: left(string, length): length must be non-negative"},
      {"left", {Nul(), S("x")}, "Null"},
      {"left", {S("abc"), S("x")}, "error: left(string, length) expects an integer, got STRING"},
      {"left", {I(1), I(2)}, "error: left(string, length) expects a string and an integer"},
      {"substring", {S("hello"), I(1), I(3)}, "String(\"ell\")"},
      {"substring", {S("hello"), I(1)}, "String(\"ello\")"},
      {"substring", {S("hello"), I(10)}, "String(\"\")"},
      {"substring", {S("hello"), I(2), I(100)}, "String(\"llo\")"},
      {"substring", {S("héllo"), I(1), I(2)}, "String(\"él\")"},
      {"substring", {S("hello"), I(-1)}, "error: substring(string, start[, length]): start must be non-negative"},
      {"substring", {S("hello"), I(1), I(-1)}, "error: substring(string, start[, length]): length must be non-negative"},
      {"substring", {Nul()}, "Null"},
      {"substring", {S("x")}, "error: substring(string, start[, length]) expects a string and integer offsets"},
      {"substring", {}, "error: substring(string, start[, length]) expects a string and integer offsets"},
      {"replace", {S("aXbXc"), S("X"), S("--")}, "String(\"a--b--c\")"},
      {"replace", {S("aaa"), S("aa"), S("b")}, "String(\"ba\")"},
      {"replace", {S("ab"), S(""), S("-")}, "String(\"-a-b-\")"},
      {"replace", {S("éa"), S(""), S("-")}, "String(\"-é-a-\")"},
      {"replace", {S("abca"), S("a"), S("z")}, "String(\"zbcz\")"},
      {"replace", {S("ab"), Nul(), S("x")}, "Null"},
      {"replace", {S("ab"), I(1), S("x")}, "error: replace(string, search, replacement) expects three strings"},
      {"split", {S("a,b"), S(",")}, "List([String(\"a\"), String(\"b\")])"},
      {"split", {S("a,,b,"), S(",")}, "List([String(\"a\"), String(\"\"), String(\"b\"), String(\"\")])"},
      {"split", {S("abc"), S("")}, "List([String(\"a\"), String(\"b\"), String(\"c\")])"},
      {"split", {S(""), S("")}, "List([])"},
      {"split", {S(""), S(",")}, "List([String(\"\")])"},
      {"split", {Nul(), I(1)}, "Null"},
      {"split", {S("a"), I(1)}, "error: split(string, delimiter) expects two strings"},
      {"trim", {S("\u00a0\tx y\t\u00a0")}, "String(\"x y\")"},
      {"ltrim", {S("  x ")}, "String(\"x \")"},
      {"rtrim", {S("  x \u3000")}, "String(\"  x\")"},
      {"ltrim", {I(5)}, "Null"},
      {"toupper", {S("ß")}, "String(\"SS\")"},
      {"toupper", {S("ﬁx")}, "String(\"FIX\")"},
      {"tolower", {S("ΟΔΟΣ")}, "String(\"οδος\")"},
      {"tolower", {S("ΣΑΣ ΟΔΟΣ.")}, "String(\"σας οδος.\")"},
      {"tolower", {S("Σ")}, "String(\"σ\")"},
      {"tolower", {S("ABC")}, "String(\"abc\")"},
      {"reverse", {S("añb")}, "String(\"bña\")"},
      {"reverse", {L({I(1), I(2), I(3)})}, "List([Integer(3), Integer(2), Integer(1)])"},
      {"reverse", {I(5)}, "Null"},
  });
}

TEST(ScalarFunctions, CollectionsAndGraph) {
  RuntimeValue n = node(1, {"A", "B"}, {{"b", I(2)}, {"a", I(1)}});
  RuntimeValue r = rel("KNOWS", 1, 2);
  RuntimeValue path = RuntimeValue::path({node(1), r, node(2)});
  const std::string id1 = nid(1).to_string(), id2 = nid(2).to_string();
  run({
      {"size", {S("héllo")}, "Integer(5)"},
      {"size", {L({})}, "Integer(0)"},
      {"size", {RuntimeValue::map({{"a", I(1)}})}, "Integer(1)"},
      {"length", {path}, "Integer(1)"},
      {"length", {RuntimeValue::path({})}, "Null"},
      {"size", {RuntimeValue::bytes({1})}, "Null"},
      {"size", {RuntimeValue::vector8({1, 2, 3}, 1)}, "Integer(3)"},
      {"size", {Nul()}, "Null"},
      {"length", {}, "error: `length` expects exactly 1 argument"},
      {"head", {L({})}, "Null"},
      {"head", {S("abc")}, "Null"},
      {"tail", {L({I(1)})}, "List([])"},
      {"last", {L({I(1), I(2)})}, "Integer(2)"},
      {"coalesce", {}, "Null"},
      {"coalesce", {Nul(), Nul()}, "Null"},
      {"coalesce", {Nul(), I(0), I(1)}, "Integer(0)"},
      {"keys", {n}, "List([String(\"a\"), String(\"b\")])"},
      {"keys", {I(1), I(2)}, "error: `keys` expects exactly 1 argument"},
      {"properties", {n}, "Map({\"a\": Integer(1), \"b\": Integer(2)})"},
      {"labels", {n}, "List([String(\"A\"), String(\"B\")])"},
      {"labels", {r}, "Null"},
      {"type", {r}, "String(\"KNOWS\")"},
      {"type", {n}, "Null"},
      {"id", {n}, "String(\"" + id1 + "\")"},
      {"id", {r}, "String(\"" + id1 + ":" + id2 + "\")"},
      {"elementid", {r}, "String(\"KNOWS-" + id1 + "->" + id2 + "\")"},
      {"nodes", {path}, "List([" + dbg(node(1)) + ", " + dbg(node(2)) + "])"},
      {"relationships", {path}, "List([" + dbg(r) + "])"},
      {"nodes", {Nul()}, "Null"},
      {"__path", {I(1), S("x")}, "Path([Integer(1), String(\"x\")])"},
      {"__label_eq", {n, S("A")}, "Bool(true)"},
      {"__label_eq", {n, S("C")}, "Bool(false)"},
      {"__label_eq", {Nul(), S("A")}, "Null"},
      {"__label_eq", {I(1), S("A")}, "Bool(false)"},
      {"__label_eq", {n, Nul()}, "error: __label_eq expects (node, string)"},
  });
}

TEST(ScalarFunctions, VectorsAndBm25) {
  const double score = 5.0 / 2.403125;
  run({
      {"vector", {L({I(1), F(2.5)})}, "Vector([1.0, 2.5])"},
      {"vector", {L({I(1), Nul()})}, "error: vector() requires numeric elements; got NULL at index 1"},
      {"vector", {S("x")}, "error: vector() requires a list of numbers; got STRING"},
      {"vector", {RuntimeValue::vector8({1}, 1)}, "error: vector() requires a list of numbers; got VECTOR"},
      {"vector", {Nul()}, "Null"},
      {"dot_product", {L({I(1), I(2)}), L({I(3), I(4)})}, "Float(11.0)"},
      {"euclidean_distance", {L({I(0), I(0)}), L({I(3), I(4)})}, "Float(5.0)"},
      {"cosine_similarity", {L({I(1), I(0)}), L({I(0), I(0)})}, "Null"},
      {"cosine_similarity", {L({I(1), I(0)}), L({I(2), I(0)})}, "Float(1.0)"},
      {"cosine_similarity", {L({I(1), I(0)}), L({I(0), I(1)})}, "Float(0.0)"},
      {"dot_product", {L({}), L({})}, "Float(-0.0)"},
      {"euclidean_distance", {L({}), L({})}, "Float(-0.0)"},
      {"dot_product", {L({I(1)}), L({I(1), I(2)})}, "error: dot_product: vectors must have the same dimension (1 vs 2)"},
      {"dot_product", {Nul(), S("x")}, "Null"},
      {"dot_product", {L({I(1)}), S("x")}, "error: dot_product requires vectors; got STRING"},
      {"dot_product", {L({I(1), S("a")}), L({I(1)})},
       "error: dot_product: vector elements must be numeric; got STRING at index 1"},
      {"dot_product", {RuntimeValue::vector8({2, -4}, 0.5f), L({I(1), I(1)})}, "Float(-1.0)"},
      {"dot_product", {L({I(1)})}, "error: `dot_product` expects exactly 2 vectors"},
      {"bm25", {S("a a b"), Nul()}, "Null"},
      {"bm25", {S("a"), I(1)}, "error: bm25(document, query) expects two strings"},
      {"bm25", {S("a a b"), S("c")}, "Float(0.0)"},
      {"bm25", {S(""), S("a")}, "Float(0.0)"},
  });
  auto a = call_scalar_function("bm25", std::vector{S("a a b"), S("a")}, Span{});
  auto aa = call_scalar_function("bm25", std::vector{S("A a B"), S("a A")}, Span{});
  ASSERT_TRUE(a && aa);
  EXPECT_DOUBLE_EQ(*a->as_float(), score);
  EXPECT_DOUBLE_EQ(*aa->as_float(), score);

  auto sim = vector_similarity(2, L({I(0), I(0)}), L({I(3), I(4)}), Span{});
  ASSERT_TRUE(sim && *sim);
  EXPECT_EQ((*sim)->first, 5.0);
  EXPECT_FALSE((*sim)->second);
  auto mismatch = vector_similarity(0, L({I(1), I(2)}), L({I(1), I(2), I(3)}), Span{});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message, "vector dimension mismatch (2 vs 3)");
  auto hidden = vector_similarity(1, Nul(), S("x"), Span{});
  ASSERT_TRUE(hidden);
  EXPECT_FALSE(*hidden);
}

TEST(ScalarFunctions, TemporalAndConversion) {
  run({
      {"date", {S("2024-02-29")}, "Date(19782)"},
      {"date", {S("2023-02-29")}, "error: date(): could not parse `2023-02-29` as YYYY-MM-DD"},
      {"date", {Nul()}, "Null"},
      {"date", {RuntimeValue::datetime(0)}, "error: date() takes no arguments or a single YYYY-MM-DD string"},
      {"date", {S("2024-01-01"), I(1)}, "error: date() takes no arguments or a single YYYY-MM-DD string"},
      {"datetime", {S("2024-01-02T03:04:05Z")}, "DateTime(1704164645000000)"},
      {"datetime", {S("2024-01-02t03:04:05.123456789+01:00")}, "DateTime(1704161045123456)"},
      {"datetime", {S("2024-01-02T03:04:05.5\u221201:30")}, "DateTime(1704170045500000)"},
      {"datetime", {S("2024-01-02 03:04:05")}, "DateTime(1704164645000000)"},
      {"datetime", {S("2024-01-02")}, "DateTime(1704153600000000)"},
      {"datetime", {S("2016-12-31T23:59:60Z")}, "DateTime(1483228800000000)"},
      {"datetime", {S("2024-01-02T03:04:05+24:00")},
       "error: datetime(): could not parse `2024-01-02T03:04:05+24:00` as an ISO-8601 datetime"},
      {"datetime", {S("2023-02-29T00:00:00Z")},
       "error: datetime(): could not parse `2023-02-29T00:00:00Z` as an ISO-8601 datetime"},
      {"localdatetime", {I(1)}, "error: localdatetime() takes no arguments or a single ISO-8601 string"},
      {"localdatetime", {S("x")}, "error: datetime(): could not parse `x` as an ISO-8601 datetime"},
      {"timestamp", {I(1)}, "error: timestamp() takes no arguments"},
      {"tostring", {F(1.0)}, "String(\"1\")"},
      {"tostring", {B(true)}, "String(\"true\")"},
      {"tostring", {Nul()}, "Null"},
      {"tostring", {L({I(1)})}, "error: toString() expects a scalar value, got LIST"},
      {"tostring", {RuntimeValue::date(0)}, "String(\"1970-01-01\")"},
      {"tointeger", {S(" 42 ")}, "Integer(42)"},
      {"tointeger", {S("+7")}, "Integer(7)"},
      {"tointeger", {S("-9223372036854775808")}, "Integer(-9223372036854775808)"},
      {"tointeger", {S("9223372036854775808")}, "Null"},
      {"tointeger", {F(3.9)}, "Integer(3)"},
      {"tointeger", {F(-3.9)}, "Integer(-3)"},
      {"tointeger", {F(1e300)}, "Integer(9223372036854775807)"},
      {"tointeger", {F(-1e300)}, "Integer(-9223372036854775808)"},
      {"tointeger", {F(std::nan(""))}, "Integer(0)"},
      {"tointeger", {B(true)}, "Integer(1)"},
      {"tointeger", {S("")}, "Null"},
      {"tointeger", {S("3.0")}, "Null"},
      {"tointeger", {S("0x10")}, "Null"},
      {"tointeger", {S("+")}, "Null"},
      {"tofloat", {S("1e3")}, "Float(1000.0)"},
      {"tofloat", {S(".5")}, "Float(0.5)"},
      {"tofloat", {S("-Infinity")}, "Float(-inf)"},
      {"tofloat", {S("1e999")}, "Float(inf)"},
      {"tofloat", {S("abc")}, "Null"},
      {"tofloat", {S(".")}, "Null"},
      {"tofloat", {S("1e")}, "Null"},
      {"tofloat", {B(true)}, "Null"},
      {"tofloat", {I(2)}, "Float(2.0)"},
      {"toboolean", {S(" TRUE ")}, "Bool(true)"},
      {"toboolean", {S("yes")}, "Null"},
      {"toboolean", {I(2)}, "Null"},
      {"toboolean", {I(0)}, "Bool(false)"},
      {"toboolean", {F(1.0)}, "Null"},
      {"tofloat", {}, "error: `tofloat` expects exactly 1 argument"},
  });
  auto ts = call_scalar_function("timestamp", {}, Span{});
  ASSERT_TRUE(ts);
  EXPECT_GT(*ts->as_integer(), 1'700'000'000'000);
  auto today = call_scalar_function("date", {}, Span{});
  ASSERT_TRUE(today);
  EXPECT_GT(today->as_date()->days, 19'700);
}

}  // namespace
}  // namespace velk::exec::expr
