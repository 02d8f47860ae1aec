#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec/test_values.h"
#include "query/exec/eval.h"
#include "query/parser/parser.h"

namespace velk::exec::expr {
namespace {

using namespace velk::exec::testing;

// A compact rendering independent of the evaluator: 'text', [a, b], {k: v};
// floats always show a fraction or exponent so 2 and 2.0 differ.
void render(std::string& out, const RuntimeValue& v) {
  switch (v.kind()) {
    case RuntimeValue::Kind::Null: out += "null"; return;
    case RuntimeValue::Kind::Bool: out += *v.as_bool() ? "true" : "false"; return;
    case RuntimeValue::Kind::Integer: out += fmt::format("{}", *v.as_integer()); return;
    case RuntimeValue::Kind::Float: {
      std::string f = fmt::format("{}", *v.as_float());
      if (f.find_first_of(".ein") == std::string::npos) f += ".0";
      out += f;
      return;
    }
    case RuntimeValue::Kind::String: out += "'" + *v.as_string() + "'"; return;
    case RuntimeValue::Kind::List: {
      out += "[";
      const auto& items = *v.as_list();
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        render(out, items[i]);
      }
      out += "]";
      return;
    }
    case RuntimeValue::Kind::Map: {
      out += "{";
      bool first = true;
      for (const auto& [k, val] : *v.as_map()) {
        if (!first) out += ", ";
        first = false;
        out += k + ": ";
        render(out, val);
      }
      out += "}";
      return;
    }
    default: out += v.debug(); return;
  }
}

std::string render(const RuntimeValue& v) {
  std::string s;
  render(s, v);
  return s;
}

ast::Expr parse(const std::string& text) {
  auto e = parser::parse_expression_text(text);
  EXPECT_TRUE(e.has_value()) << "does not parse: " << text;
  return e ? std::move(*e) : ast::Expr();
}

Row sample_row() {
  return Row{
      {"n", node(1, {"Person"}, ValueMap{{"name", S("Ann")}, {"age", I(30)}, {"_id", S("stored")}})},
      {"r", rel("KNOWS", 1, 2, ValueMap{{"since", I(2020)}})},
      {"m", RuntimeValue::map(ValueMap{{"a", I(1)}, {"b", RuntimeValue::map(ValueMap{{"c", I(2)}})}})},
      {"x", I(5)},
      {"s", S("abc")},
      {"nul", Nul()},
      {"lst", L({I(1), I(2), I(3)})},
  };
}

Params sample_params() { return Params{{"p", I(7)}, {"name", S("Ann")}, {"pat", S("a.c")}}; }

// The value as rendered, or "error: <message> @ <source text the error spans>".
std::string run(const std::string& text, const Row& row = sample_row(), const Params& params = sample_params()) {
  ast::Expr e = parse(text);
  auto v = evaluate(e, row, params);
  if (!v) {
    const Span sp = v.error().span;
    std::string spanned = sp.end <= text.size() && sp.start <= sp.end ? text.substr(sp.start, sp.end - sp.start) : "?";
    return "error: " + v.error().message + " @ " + spanned;
  }
  return render(*v);
}

struct Case {
  std::string text;
  std::string want;
};

void check_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(run(c.text), c.want) << c.text;
}

TEST(Evaluate, OperatorsPrecedenceAndNulls) {
  check_table({
      {"1 + 2 * 3", "7"},
      {"(1 + 2) * 3", "9"},
      {"x * 2 - 3 % 2", "9"},
      {"7 / 2 + 0.5", "3.5"},
      {"true OR false AND false", "true"},
      {"NOT false AND false", "false"},
      // A comparison chain: 1 < 2 AND 2 = true.
      {"1 < 2 = true", "false"},
      {"(1 < 2) = true", "true"},
      {"1 < x < 10", "true"},
      {"1 < null < 0", "null"},
      {"2 < 1 < null", "false"},
      {"null + 1", "null"},
      {"null = null", "null"},
      {"null AND false", "false"},
      {"null OR true", "true"},
      {"null XOR true", "null"},
      {"null IS NULL", "true"},
      {"nul IS NOT NULL", "false"},
      {"1 IS NOT NULL", "true"},
      {"n.missing IS NULL", "true"},
      {"NOT 1", "null"},
      {"NOT null", "null"},
      {"NOT (x = 5)", "false"},
      {"-(5)", "-5"},
      {"-x", "-5"},
      {"-1.5", "-1.5"},
      {"-(-9223372036854775807 - 1)", "error: integer overflow @ -(-9223372036854775807 - 1"},
      {"-(-9223372036854775807)", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"- 9223372036854775808 + x", "-9223372036854775803"},
      {"[-9223372036854775808][0] < -9223372036854775807", "true"},
      {"- -9223372036854775808", "error: integer overflow @ - -9223372036854775808"},
      {"-'a'", "null"},
      {"'ab' + 'c'", "'abc'"},
      {"lst + 4", "[1, 2, 3, 4]"},
      {"$p + 1", "8"},
      {"n.name = $name", "true"},
  });
}

TEST(Evaluate, StringPredicatesAndIn) {
  check_table({
      {"s STARTS WITH ''", "true"},
      {"s STARTS WITH 'ab'", "true"},
      {"s ENDS WITH 'bc'", "true"},
      {"s ENDS WITH 'ab'", "false"},
      {"s CONTAINS 'b'", "true"},
      {"'ABC' CONTAINS 'b'", "false"},
      {"s CONTAINS null", "null"},
      {"1 STARTS WITH 'a'", "null"},
      {"s ENDS WITH 1", "null"},
      {"2 IN [1, null]", "null"},
      {"1 IN [1, null]", "true"},
      {"null IN []", "false"},
      {"[1, 2] IN [[null, 2], [1, 3]]", "null"},
      {"[1, 2] IN [[null, 3], [1, 3]]", "false"},
      {"null IN [null]", "null"},
      {"3 IN [1, 2]", "false"},
      {"1 IN 'abc'", "null"},
      {"1 IN null", "null"},
      {"[1] IN [[1], [2]]", "true"},
      {"x IN lst", "false"},
  });
}

TEST(Evaluate, PropertyIndexAndSlice) {
  check_table({
      {"n.name", "'Ann'"},
      {"n.missing", "null"},
      {"n._id", "'00000000-0000-0000-0000-000000000001'"},
      {"r._id", "'00000000-0000-0000-0000-000000000001:00000000-0000-0000-0000-000000000002'"},
      {"r.since", "2020"},
      {"r.missing", "null"},
      {"m.b.c", "2"},
      {"m.z", "null"},
      {"x.y", "null"},
      {"nul.y", "null"},
      {"s.length", "null"},
      {"[1, 2, 3][-1]", "3"},
      {"[1, 2, 3][3]", "null"},
      {"lst[-4]", "null"},
      {"lst[0]", "1"},
      {"[1, 2, 3]['a']", "null"},
      {"[1, 2, 3][1.0]", "null"},
      {"{a: 1}['a']", "1"},
      {"{a: 1}['b']", "null"},
      {"{a: 1}[0]", "null"},
      {"m['b']['c']", "2"},
      {"n['name']", "'Ann'"},
      {"n['na' + 'me']", "'Ann'"},
      {"n[0]", "null"},
      {"'abc'[0]", "null"},
      {"null[0]", "null"},
      {"lst[null]", "null"},
      {"[1, 2, 3, 4][1..3]", "[2, 3]"},
      {"[1, 2, 3][-2..]", "[2, 3]"},
      {"[1, 2, 3][..-1]", "[1, 2]"},
      {"[1, 2, 3][2..1]", "[]"},
      {"[1, 2, 3][null..2]", "[1, 2]"},
      {"[1, 2, 3]['a'..]", "[1, 2, 3]"},
      {"[1, 2, 3][-10..10]", "[1, 2, 3]"},
      {"[1, 2, 3][..-5]", "[]"},
      {"[1, 2, 3][5..]", "[]"},
      {"null[1..]", "null"},
      {"'abc'[0..1]", "null"},
  });
}

TEST(Evaluate, LiteralsCaseAndFunctions) {
  check_table({
      {"[x, s, null, 1.0]", "[5, 'abc', null, 1.0]"},
      {"[]", "[]"},
      {"{b: x, a: [1]}", "{a: [1], b: 5}"},
      {"{a: 1, a: 2}", "{a: 2}"},
      {"CASE null WHEN null THEN 1 ELSE 2 END", "2"},
      {"CASE WHEN 1 THEN 'x' END", "null"},
      {"CASE WHEN null THEN 'x' ELSE 'y' END", "'y'"},
      {"CASE x WHEN 4 THEN 'a' WHEN 5 THEN 'b' END", "'b'"},
      {"CASE x WHEN 4 THEN 'a' END", "null"},
      {"CASE WHEN false THEN 1 WHEN true THEN 2 ELSE 3 END", "2"},
      // Later WHENs, other THENs and an unused ELSE are never evaluated.
      {"CASE x WHEN 5 THEN 'hit' WHEN 1 / 0 THEN 'never' END", "'hit'"},
      {"CASE WHEN true THEN 1 ELSE 1 / 0 END", "1"},
      {"CASE WHEN false THEN 1 / 0 ELSE 2 END", "2"},
      {"toUpper(s)", "'ABC'"},
      {"TOUPPER(s)", "'ABC'"},
      {"coalesce(null, nul, x)", "5"},
      {"size(lst)", "3"},
      {"'abc' =~ 'a.c'", "true"},
      {"'abcd' =~ 'a.c'", "false"},
      {"'xabc' =~ 'a.c'", "false"},
      {"s =~ $pat", "true"},
      {"null =~ 'a'", "null"},
      {"'a' =~ null", "null"},
      {"1 =~ '1'", "null"},
  });
}

TEST(Evaluate, ComprehensionsQuantifiersReduce) {
  check_table({
      {"[x IN [1, 2, 3] WHERE x > 1 | x * 10]", "[20, 30]"},
      {"[x IN [1, 2, 3] WHERE x <> 2]", "[1, 3]"},
      {"[x IN lst | x + x]", "[2, 4, 6]"},
      {"[x IN lst]", "[1, 2, 3]"},
      {"[x IN null | x]", "null"},
      {"[x IN [1, null, 2] WHERE x > 1]", "[2]"},
      {"[x IN [1, 2] WHERE 'yes' | x]", "[]"},
      {"[x IN [1, 2] | [y IN [10, 20] WHERE y > x * 5 | x + y]]", "[[11, 21], [22]]"},
      // The element shadows the outer x only inside the comprehension.
      {"[x IN [1] | x] + x", "[1, 5]"},
      {"[y IN [1] | x + y]", "[6]"},
      {"all(x IN [] WHERE x > 0)", "true"},
      {"any(x IN [] WHERE true)", "false"},
      {"none(x IN [] WHERE true)", "true"},
      {"single(x IN [] WHERE true)", "false"},
      {"all(x IN [1, 2] WHERE x > 0)", "true"},
      {"all(x IN [1, null] WHERE x > 0)", "null"},
      {"all(x IN [null, 1, 0] WHERE x > 0)", "false"},
      {"any(x IN [null] WHERE x > 0)", "null"},
      {"any(x IN [null, 1] WHERE x = 1)", "true"},
      {"any(x IN [2, 3] WHERE x = 1)", "false"},
      {"none(x IN [1, null] WHERE x = 1)", "false"},
      {"none(x IN [null, 2] WHERE x = 1)", "null"},
      {"none(x IN [2, 3] WHERE x = 1)", "true"},
      {"single(x IN [1, 1, null] WHERE x = 1)", "false"},
      {"single(x IN [1, null] WHERE x = 1)", "null"},
      {"single(x IN [2, null] WHERE x = 1)", "null"},
      {"single(x IN [1, 2] WHERE x = 1)", "true"},
      {"any(x IN [1, 'a'] WHERE x)", "null"},
      {"all(x IN null WHERE x > 0)", "null"},
      // Elements after a decided result are not evaluated (1 / 0 would fail).
      {"any(x IN [1, 0] WHERE 1 / x = 1)", "true"},
      {"all(x IN [2, 0] WHERE 1 / x = 1)", "false"},
      {"none(x IN [1, 0] WHERE 1 / x = 1)", "false"},
      {"single(x IN [1, 1, 0] WHERE 1 / x = 1)", "false"},
      {"reduce(s = 0, x IN [1, 2, 3] | s + x)", "6"},
      {"reduce(s = 0, x IN null | s + x)", "null"},
      {"reduce(s = 1 / 0, x IN null | s)", "null"},
      {"reduce(s = 7, x IN [] | s + x)", "7"},
      {"reduce(s = '', x IN ['a', 'b'] | s + x)", "'ab'"},
      {"reduce(x = 0, x IN [1, 2] | x * 10)", "20"},
      {"reduce(acc = [], y IN lst | [y] + acc)", "[3, 2, 1]"},
  });
}

// A one-argument call on a bound variable reads it in place; the answer is
// the one for the same value handed over as a copy ([v][0]), whatever the
// name's case.
TEST(Evaluate, CallsOnABoundVariableAnswerAsOnACopy) {
  const std::vector<std::string> variables = {"n", "r", "m", "x", "s", "nul", "lst"};
  const std::vector<std::string> functions = {"id", "labels", "type", "properties", "keys", "size",
                                              "toUpper", "tostring", "abs", "head", "last", "coalesce"};
  auto message = [](const std::string& out) { return out.substr(0, out.find(" @ ")); };
  auto upper = [](std::string t) {
    for (char& c : t) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return t;
  };
  for (const auto& f : functions) {
    for (const auto& v : variables) {
      const std::string copied = run(f + "([" + v + "][0])");
      EXPECT_EQ(message(run(f + "(" + v + ")")), message(copied)) << f << "(" << v << ")";
      EXPECT_EQ(message(run(upper(f) + "(" + v + ")")), message(copied)) << f << "(" << v << ")";
    }
  }
}

TEST(Evaluate, ErrorsWithTheirSpans) {
  const std::string em_dash = "\xe2\x80\x94";
  check_table({
      {"missing + 1", "error: binding `missing` not bound @ missing"},
      {"[y IN [1] | y + missing]", "error: binding `missing` not bound @ missing"},
      {"$nope", "error: parameter `$nope` not provided @ $nope"},
      {"1 + $nope", "error: parameter `$nope` not provided @ $nope"},
      {"[x IN 5 | x]", "error: list comprehension requires a list, got INTEGER @ 5"},
      {"[x IN s | x]", "error: list comprehension requires a list, got STRING @ s"},
      {"any(x IN 'ab' WHERE true)", "error: list quantifier requires a list, got STRING @ 'ab'"},
      {"reduce(s = 0, x IN {a: 1} | s)", "error: reduce() requires a list, got MAP @ {a: 1}"},
      {"reduce(s = 1 / 0, x IN 3 | s)", "error: reduce() requires a list, got INTEGER @ 3"},
      // No short-circuit: the right operand is evaluated and its error wins.
      {"false AND (1 / 0 = 1)", "error: integer division by zero @ 1 / 0"},
      {"true OR missing", "error: binding `missing` not bound @ missing"},
      {"null IN [1 / 0]", "error: integer division by zero @ 1 / 0"},
      {"[x IN [1, 0] | 10 / x]", "error: integer division by zero @ 10 / x"},
      {"CASE WHEN missing THEN 1 END", "error: binding `missing` not bound @ missing"},
      {"1 - 'a'", "error: cannot apply `-` between INTEGER and STRING @ 1 - 'a'"},
      {"exists((n)-->())", "error: EXISTS pattern predicates require storage access " + em_dash +
                               " must be hoisted to a SemiApply operator before evaluate() @ exists((n)-->())"},
      {"EXISTS { MATCH (n)-->() }", "error: EXISTS pattern predicates require storage access " + em_dash +
                                        " must be hoisted to a SemiApply operator before evaluate() @ EXISTS { MATCH "
                                        "(n)-->() }"},
      {"[(n)-->(m) | m]", "error: pattern comprehension evaluation requires storage access " + em_dash +
                              " must be hoisted to a PatternList operator before evaluate() @ [(n)-->(m) | m]"},
      {"count(*)", "error: `*` is only valid inside `count(*)` @ *"},
      // Aggregates are replaced before evaluation; one that gets here is an unknown function.
      {"count(x)", "error: function `count` is not supported in v0 @ count(x)"},
      {"Sum(x)", "error: function `sum` is not supported in v0 @ Sum(x)"},
      // Arguments fail before the name is looked at.
      {"nosuch(missing)", "error: binding `missing` not bound @ missing"},
  });
}

TEST(Evaluate, BadRegexIsAnErrorOfTheWholeMatch) {
  std::string got = run("s =~ '('");
  EXPECT_TRUE(got.starts_with("error: invalid regular expression `(`: ")) << got;
  EXPECT_TRUE(got.ends_with(" @ s =~ '('")) << got;
}

TEST(Evaluate, DeepOperandChainsDoNotExhaustTheStack) {
  std::string text = "1";
  for (int i = 0; i < 4000; ++i) text += " + 1";
  EXPECT_EQ(run(text), "4001");
}

TEST(EvalContext, CachedPatternsGiveTheSameResultsAndErrors) {
  EvalContext ctx;
  ast::Expr match = parse("s =~ $pat");
  Params params = sample_params();
  for (const char* subject : {"abc", "axc", "abcd", "abc"}) {
    Row row{{"s", S(subject)}};
    auto cached = evaluate(match, row, params, ctx);
    auto fresh = evaluate(match, row, params);
    ASSERT_TRUE(cached && fresh);
    EXPECT_TRUE(RuntimeValue::eq(*cached, *fresh)) << subject;
  }
  EXPECT_EQ(ctx.cached_patterns(), 1u);

  // A pattern that fails is reported on every use with that use's span, and
  // is not kept.
  ast::Expr bad = parse("x + 1 > 0 AND s =~ '['");
  Row row{{"s", S("a")}, {"x", I(1)}};
  for (int i = 0; i < 2; ++i) {
    auto r = evaluate(bad, row, params, ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("invalid regular expression `[`")) << r.error().message;
    EXPECT_EQ(r.error().span, (Span{14, 22}));
  }
  EXPECT_EQ(ctx.cached_patterns(), 1u);
}

TEST(BoundExpressions, WrapFailuresAndFeedTheSort) {
  Params params = sample_params();
  ast::Expr key = parse("r.k * $p");
  ast::Expr tie = parse("r.name");
  std::vector<Row> rows;
  for (auto [k, name] : std::vector<std::pair<int, std::string>>{{2, "b"}, {1, "a"}, {2, "a"}, {3, "c"}}) {
    rows.push_back(Row{{"r", RuntimeValue::map(ValueMap{{"k", I(k)}, {"name", S(name)}})}});
  }
  auto keys = bind_sort_keys({&key, &tie}, params);
  auto sorted = walker::execute_top_n(rows, {true, false}, keys);
  ASSERT_TRUE(sorted);
  std::vector<std::string> order;
  for (const Row& r : rows) order.push_back(render(property_of(*r.get("r"), "name")));
  EXPECT_EQ(order, (std::vector<std::string>{"'c'", "'a'", "'b'", "'a'"}));

  ast::Expr failing = parse("r.k / 0");
  RowFn fn = bind_expression(failing, params);
  auto err = fn(rows.front());
  ASSERT_FALSE(err);
  ASSERT_EQ(err.error().kind(), ExecError::Kind::Eval);
  EXPECT_EQ(err.error().get_if<EvalError>()->message, "integer division by zero");
  EXPECT_EQ(err.error().get_if<EvalError>()->span, failing.span);

  ast::Expr ok = parse("r.name + '!'");
  auto v = bind_expression(ok, params)(rows.front());
  ASSERT_TRUE(v);
  EXPECT_EQ(render(*v), "'c!'");
}

}  // namespace
}  // namespace velk::exec::expr
