#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "parser/parse_helpers.h"

namespace velk::parser {
namespace {

using testing::expr;
using testing::expr_error;
using testing::rendered;

TEST(Expression, PrecedenceAndAssociativity) {
  struct Case {
    std::string_view text;
    std::string_view tree;
  };
  std::vector<Case> cases = {
      {"1 + 2 * 3 ^ 2 ^ 2", "(1 + (2 * (3 ^ (2 ^ 2))))"},
      {"a OR b XOR c AND d", "(a OR (b XOR (c AND d)))"},
      {"a AND b OR c", "((a AND b) OR c)"},
      {"-a ^ b", "-((a ^ b))"},
      {"-a * b", "(-(a) * b)"},
      {"NOT a = b", "NOT ((a = b))"},
      {"NOT a AND b", "(NOT (a) AND b)"},
      {"NOT NOT x", "NOT (NOT (x))"},
      {"- -1", "-(-(1))"},
      {"a = b IS NULL", "((a = b) IS NULL)"},
      // Comparisons chain: each shared operand is read once per side.
      {"a < b < c", "(a < b < c)"},
      {"a = b <> c >= d", "(a = b <> c >= d)"},
      {"(a < b) < c", "((a < b) < c)"},
      {"a < b IS NULL", "((a < b) IS NULL)"},
      {"a < b + 1 < c AND d", "((a < (b + 1) < c) AND d)"},
      {"NOT a < b < c", "NOT ((a < b < c))"},
      {"a - b - c", "((a - b) - c)"},
      {"a / b % c", "((a / b) % c)"},
      {"x IS NOT NULL AND y", "((x IS NOT NULL) AND y)"},
      {"NOT x IN list", "NOT ((x IN list))"},
      {"a < -1", "(a < -(1))"},
      {"(1 + 2) * 3", "((1 + 2) * 3)"},
      {"a <> b OR a <= b OR a >= b OR a > b", "((((a <> b) OR (a <= b)) OR (a >= b)) OR (a > b))"},
      {"s STARTS WITH 'a' AND s ENDS WITH 'b' AND s CONTAINS 'c' AND s =~ 'd'",
       "((((s STARTS WITH 'a') AND (s ENDS WITH 'b')) AND (s CONTAINS 'c')) AND (s =~ 'd'))"},
      {"a + b IN [1, 2]", "((a + b) IN [1, 2])"},
  };
  for (const auto& c : cases) EXPECT_EQ(rendered(c.text), c.tree) << c.text;
}

TEST(Expression, ComparisonChainIsAConjunction) {
  auto e = expr("1 < x <= 3 < y");
  const auto* top = e.as<ast::BinaryExpr>();
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->op, ast::BinaryOp::And);
  EXPECT_TRUE(top->chain);
  // ((1 < x AND x <= 3) AND 3 < y): the last comparison repeats its left operand.
  const auto* last = top->rhs->as<ast::BinaryExpr>();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->op, ast::BinaryOp::Lt);
  EXPECT_EQ(last->lhs->to_string(), "3");
  EXPECT_EQ(last->rhs->to_string(), "y");
  const auto* first = top->lhs->as<ast::BinaryExpr>();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->chain);
  EXPECT_EQ(first->lhs->to_string(), "(1 < x)");
  EXPECT_EQ(first->rhs->to_string(), "(x <= 3)");
}

TEST(Expression, PrimariesAndPostfix) {
  struct Case {
    std::string_view text;
    std::string_view tree;
  };
  std::vector<Case> cases = {
      {"count(*)", "count(*)"},
      {"count(DISTINCT *)", "count(DISTINCT *)"},
      {"foo(*)", "foo(*)"},
      {"f()", "f()"},
      {"count(DISTINCT x)", "count(DISTINCT x)"},
      {"a.b.c(1, 2)", "a.b.c(1, 2)"},
      {"a.b.c", "a.b.c"},
      {"f(x).k", "f(x).k"},
      {"n.`end`", "n.`end`"},
      {"x = `order`", "(x = `order`)"},
      {"list[..]", "list[..]"},
      {"list[1..]", "list[1..]"},
      {"list[..2]", "list[..2]"},
      {"list[1..2]", "list[1..2]"},
      {"list[0][1]", "list[0][1]"},
      {"$p.k", "$p.k"},
      {"*", "*"},
      {"n:Person:Admin", "(__label_eq(n, 'Person') AND __label_eq(n, 'Admin'))"},
      {"n.k:A", "__label_eq(n.k, 'A')"},
      {"(n)", "n"},
      {"exists.x", "exists.x"},
      {"TRUE AND false OR NULL", "((TRUE AND FALSE) OR NULL)"},
  };
  for (const auto& c : cases) EXPECT_EQ(rendered(c.text), c.tree) << c.text;
}

TEST(Expression, SpansAndNodeShapes) {
  auto e = expr("(1 + 2) * 3");
  const auto* mul = e.as<ast::BinaryExpr>();
  ASSERT_NE(mul, nullptr);
  EXPECT_EQ(mul->op, ast::BinaryOp::Mul);
  EXPECT_EQ(mul->lhs->span, (Span{1, 6}));  // parentheses excluded
  EXPECT_EQ(e.span, (Span{1, 11}));

  auto call = expr("a.b.f(1)");
  const auto* fc = call.as<ast::FunctionCall>();
  ASSERT_NE(fc, nullptr);
  ASSERT_EQ(fc->name.size(), 3u);
  EXPECT_EQ(fc->name_span, (Span{0, 5}));
  EXPECT_EQ(call.span, (Span{0, 8}));

  auto label = expr("n:A:B");
  const auto* conj = label.as<ast::BinaryExpr>();
  ASSERT_NE(conj, nullptr);
  EXPECT_EQ(label.span, (Span{0, 5}));
  const auto* first = conj->lhs->as<ast::FunctionCall>();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->name[0].name, "__label_eq");
  EXPECT_EQ(first->name_span, (Span{2, 3}));
  EXPECT_EQ(first->args[1].span, (Span{2, 3}));

  auto neg = expr("- -1");
  const auto* outer = neg.as<ast::UnaryExpr>();
  ASSERT_NE(outer, nullptr);
  const auto* inner = outer->operand->as<ast::UnaryExpr>();
  ASSERT_NE(inner, nullptr);
  const auto* one = inner->operand->as<ast::Literal>();
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(std::get<int64_t>(one->value), 1);  // no negative literals

  auto isnull = expr("x IS NOT NULL");
  EXPECT_EQ(isnull.span, (Span{0, 13}));
  ASSERT_NE(isnull.as<ast::IsNullExpr>(), nullptr);
  EXPECT_TRUE(isnull.as<ast::IsNullExpr>()->negated);
}

TEST(Expression, ArrowEndsAnExpression) {
  auto tokens = lexer::tokenize("a<-1");
  ASSERT_TRUE(tokens.has_value());
  Parser p(std::move(*tokens), 4);
  auto e = parse_nested_expression(p);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->to_string(), "a");
  EXPECT_EQ(p.position, 1u);
  EXPECT_EQ(p.expression_depth, 0u);
  // The same holds for `|` after a label test and for NOT after an operand.
  EXPECT_EQ(expr_error("n:A|B").message, "expected end of input, found `|`");
  EXPECT_EQ(expr_error("x NOT IN list").message, "expected end of input, found `NOT`");
}

TEST(Expression, CompoundForms) {
  struct Case {
    std::string_view text;
    std::string_view tree;
  };
  std::vector<Case> cases = {
      {"CASE WHEN a THEN 1 END", "CASE WHEN a THEN 1 END"},
      {"CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' ELSE 'c' END",
       "CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' ELSE 'c' END"},
      {"[]", "[]"},
      {"[1, 'a', [2]]", "[1, 'a', [2]]"},
      {"[x IN list]", "[x IN list]"},
      {"[x IN list | x * 2]", "[x IN list | (x * 2)]"},
      {"[x IN list WHERE x > 1 | x * 2]", "[x IN list WHERE (x > 1) | (x * 2)]"},
      {"[(a)-->(b) WHERE a.x > 1 | b.name]", "[(a)-->(b) WHERE (a.x > 1) | b.name]"},
      {"{}", "{}"},
      {"{a: 1, a: 2}", "{a: 1, a: 2}"},
      {"{`end`: 1}", "{`end`: 1}"},
      {"any(x IN xs WHERE x > 1)", "any(x IN xs WHERE (x > 1))"},
      {"ALL(x IN xs WHERE x > 0)", "all(x IN xs WHERE (x > 0))"},
      {"None(x IN xs WHERE x)", "none(x IN xs WHERE x)"},
      {"single(x IN xs WHERE x)", "single(x IN xs WHERE x)"},
      {"`all`(x IN xs WHERE x)", "all(x IN xs WHERE x)"},
      {"any(xs)", "any(xs)"},
      {"reduce(s = 0, x IN [1, 2, 3] | s + x)", "reduce(s = 0, x IN [1, 2, 3] | (s + x))"},
      {"reduce(xs)", "reduce(xs)"},
      {"exists((a)-->(b))", "exists((a)-->(b))"},
      {"EXISTS((a)-->(b))", "exists((a)-->(b))"},
      {"`exists`((a)-->(b))", "exists((a)-->(b))"},
      {"(a)-->(b)", "exists((a)-->(b))"},
      {"(:A)<-[:R]-()", "exists((:A)<-[:R]-())"},
      {"EXISTS { (a)-->(b) WHERE a.x = 1 }", "EXISTS { MATCH (a)-->(b) WHERE (a.x = 1) }"},
      {"EXISTS { MATCH (a)-->(b) WHERE a.x = 1 }", "EXISTS { MATCH (a)-->(b) WHERE (a.x = 1) }"},
      {"EXISTS { (a), (b) }", "EXISTS { MATCH (a), (b) }"},
  };
  for (const auto& c : cases) EXPECT_EQ(rendered(c.text), c.tree) << c.text;

  // exists(pattern) and the bare pattern differ only in their spans.
  auto a = expr("exists((a)-->(b))");
  auto b = expr("(a)-->(b)");
  ASSERT_NE(a.as<ast::PatternPredicate>(), nullptr);
  ASSERT_NE(b.as<ast::PatternPredicate>(), nullptr);
  EXPECT_EQ(a.span, (Span{0, 17}));
  EXPECT_EQ(b.span, (Span{0, 9}));
}

TEST(Expression, Errors) {
  struct Case {
    std::string_view text;
    std::string_view message;
    ParseErrorKind kind;
    Span span;
    std::string_view hint;  // empty: none
  };
  using E = ParseErrorKind;
  std::vector<Case> cases = {
      {"+1", "expected expression, found `+`", E::UnexpectedToken, {0, 1}, ""},
      {"a == b", "expected expression, found `=`", E::UnexpectedToken, {3, 4}, ""},
      {"a +", "expected expression", E::UnexpectedEof, {3, 3}, ""},
      {"x IS NOT 5", "expected `NULL`, found `integer literal`", E::UnexpectedToken, {9, 10}, ""},
      {"a STARTS b", "expected `WITH`, found `identifier`", E::UnexpectedToken, {9, 10}, ""},
      {"a CONTAINS WITH", "expected expression, found `WITH`", E::UnexpectedToken, {11, 15}, ""},
      {"(n) - 1", "expected `-`, found `integer literal`", E::UnexpectedToken, {6, 7}, ""},
      {"f(1, )", "expected expression, found `)`", E::UnexpectedToken, {5, 6}, ""},
      {"f(1", "expected `)`, found `<eof>`", E::UnexpectedEof, {3, 3},
       "while parsing function call arguments"},
      {"n.end", "`END` is a reserved Cypher keyword and cannot be used as an identifier here",
       E::ReservedKeyword, {2, 5}, "quote it as `` `END` `` to use it as a label or variable name"},
      {"x = order", "expected expression, found `ORDER`", E::UnexpectedToken, {4, 9}, ""},
      {"CASE x END", "CASE must have at least one WHEN branch", E::UnexpectedToken, {0, 4}, ""},
      {"CASE", "expected expression", E::UnexpectedEof, {4, 4}, ""},
      {"CASE WHEN a THEN 1", "expected `END`, found `<eof>`", E::UnexpectedEof, {18, 18},
       "while parsing CASE expression"},
      {"[1, 2, ]", "expected expression, found `]`", E::UnexpectedToken, {7, 8}, ""},
      {"[1, 2", "expected `]`, found `<eof>`", E::UnexpectedEof, {5, 5},
       "while parsing list literal"},
      {"[(1 + 2), 3]", "expected `)`, found `integer literal`", E::UnexpectedToken, {2, 3},
       "while parsing node pattern"},
      {"[(a)-->(b)]", "expected `|`, found `]`", E::UnexpectedToken, {10, 11}, ""},
      {"{end: 1}", "`END` is a reserved Cypher keyword and cannot be used as an identifier here",
       E::ReservedKeyword, {1, 4}, "quote it as `` `END` `` to use it as a label or variable name"},
      {"{a: 1,}", "expected identifier, found `}`", E::UnexpectedToken, {6, 7}, ""},
      {"{a: 1", "expected `}`, found `<eof>`", E::UnexpectedEof, {5, 5},
       "while parsing map literal"},
      {"all(xs)",
       "ALL is only valid here as a list quantifier, e.g. `all(x IN list WHERE ...)`",
       E::UnexpectedToken, {0, 3}, ""},
      {"ALL", "expected expression, found `ALL`", E::UnexpectedToken, {0, 3}, ""},
      {"any(x IN xs)", "expected `WHERE`, found `)`", E::UnexpectedToken, {11, 12},
       "while parsing list quantifier requires a WHERE predicate"},
      {"reduce(s = 0; x IN l | s)", "expected `,`, found `;`", E::UnexpectedToken, {12, 13},
       "while parsing reduce(acc = init, x IN list | expr)"},
      {"exists(n.prop)", "expected `(`, found `identifier`", E::UnexpectedToken, {7, 8}, ""},
      {"EXISTS { MATCH (a)-->(b) RETURN a }", "expected `}`, found `RETURN`", E::UnexpectedToken,
       {25, 31}, ""},
      {"EXISTS { OPTIONAL MATCH (a) }", "expected `(`, found `OPTIONAL`", E::UnexpectedToken,
       {9, 17}, ""},
  };
  for (const auto& c : cases) {
    auto d = expr_error(c.text);
    EXPECT_EQ(d.message, c.message) << c.text;
    EXPECT_EQ(d.kind, c.kind) << c.text;
    EXPECT_EQ(d.span, c.span) << c.text;
    EXPECT_EQ(d.hint.value_or(""), c.hint) << c.text;
  }
}

std::string nested_parens(int n) {
  return std::string(static_cast<size_t>(n), '(') + "1" + std::string(static_cast<size_t>(n), ')');
}

TEST(Expression, NestingLimit) {
  EXPECT_EQ(rendered(nested_parens(127)), "1");
  auto d = expr_error(nested_parens(128));
  EXPECT_EQ(d.kind, ParseErrorKind::RecursionLimit);
  EXPECT_EQ(d.message, "expression nesting exceeds the limit of 128");
  EXPECT_EQ(d.span, (Span{128, 129}));  // the token after the 128th `(`

  std::string nots;
  for (int i = 0; i < 200; ++i) nots += "NOT ";
  EXPECT_EQ(expr_error(nots + "x").kind, ParseErrorKind::RecursionLimit);
  std::string pows = "2";
  for (int i = 0; i < 200; ++i) pows += " ^ 2";
  EXPECT_EQ(expr_error(pows).kind, ParseErrorKind::RecursionLimit);

  // The counter is restored after a failed read as after a successful one.
  auto tokens = lexer::tokenize("[[1, (2]");
  ASSERT_TRUE(tokens.has_value());
  Parser p(std::move(*tokens), 8);
  EXPECT_FALSE(parse_nested_expression(p).has_value());
  EXPECT_EQ(p.expression_depth, 0u);

  // A read started at depth 127 succeeds; one at 128 fails and leaves 128.
  auto one = lexer::tokenize("1");
  Parser q(*one, 1);
  q.expression_depth = 127;
  EXPECT_TRUE(parse_nested_expression(q).has_value());
  EXPECT_EQ(q.expression_depth, 127u);
  Parser r(*one, 1);
  r.expression_depth = 128;
  auto fail = parse_nested_expression(r);
  ASSERT_FALSE(fail.has_value());
  EXPECT_EQ(fail.error().span, (Span{0, 1}));
  EXPECT_EQ(r.expression_depth, 128u);
}

// Each label of a test copies the tested expression, so tests on tests
// double the tree per step; a few hundred bytes of text must not take
// gigabytes and minutes. Ordinary label tests stay far below the limit.
TEST(Expression, LabelTestCopiesAreBounded) {
  std::string chained = "n";
  for (int i = 0; i < 20; ++i) chained += ":A:B.p";
  std::string in_maps = "x:A:B";
  for (int i = 0; i < 20; ++i) in_maps = "{a: " + in_maps + "}:A:B";
  for (const std::string& text : {chained, in_maps}) {
    auto d = expr_error(text);
    EXPECT_EQ(d.kind, ParseErrorKind::RecursionLimit) << text;
    EXPECT_EQ(d.message, "label test copies exceed the limit of 262144 bytes") << text;
  }
  EXPECT_EQ(rendered("n:A:B.p:C"), "__label_eq((__label_eq(n, 'A') AND __label_eq(n, 'B')).p, 'C')");
  std::string many = "n";
  for (int i = 0; i < 2000; ++i) many += ":L" + std::to_string(i);
  EXPECT_TRUE(parse_expression_text(many).has_value());
}

std::string chain(int terms, std::string_view op) {
  std::string s = "a";
  for (int i = 1; i < terms; ++i) {
    s += op;
    s += "a";
  }
  return s;
}

TEST(Expression, LongFlatChainsParseButTreeHeightIsBounded) {
  // Flat chains cost no nesting level...
  auto e = expr(chain(3000, " + "));
  const auto* top = e.as<ast::BinaryExpr>();
  ASSERT_NE(top, nullptr);
  // ...and the resulting tree survives copies, comparison and rendering.
  ast::Expr copy = e.clone();
  EXPECT_EQ(copy, e);
  EXPECT_EQ(copy.to_string().size(), e.to_string().size());

  for (std::string_view op : {" + ", " AND ", " OR ", " = "}) {
    auto d = expr_error(chain(100000, op));
    EXPECT_EQ(d.kind, ParseErrorKind::RecursionLimit) << op;
    EXPECT_EQ(d.message, "expression tree depth exceeds the limit of 4096") << op;
  }
  std::string props = "a";
  for (int i = 0; i < 100000; ++i) props += ".b";
  EXPECT_EQ(expr_error(props).kind, ParseErrorKind::RecursionLimit);
  std::string idx = "a";
  for (int i = 0; i < 100000; ++i) idx += "[0]";
  EXPECT_EQ(expr_error(idx).kind, ParseErrorKind::RecursionLimit);
  // Chains nested inside parentheses add up rather than starting afresh.
  std::string nested = "a";
  for (int i = 0; i < 100; ++i) nested = "(" + nested + chain(100, " + ").substr(1) + ")";
  EXPECT_EQ(expr_error(nested).kind, ParseErrorKind::RecursionLimit);
}

TEST(Expression, DeepTreesAreReleasedWithoutRecursion) {
  // Built by hand far deeper than the parser allows, as a rewrite might.
  ast::Expr e(ast::Variable{ast::Ident{"a", {}, false}}, Span{});
  for (int i = 0; i < 1000000; ++i) {
    ast::Expr rhs(ast::Literal{int64_t{i}}, Span{});
    e = ast::Expr(ast::BinaryExpr{ast::BinaryOp::Add, ast::Box<ast::Expr>(std::move(e)),
                                  ast::Box<ast::Expr>(std::move(rhs))},
                  Span{});
  }
  for (int i = 0; i < 1000000; ++i) {
    e = ast::Expr(ast::PropertyRef{ast::Box<ast::Expr>(std::move(e)), ast::Ident{"k", {}, false},
                                   Span{}},
                  Span{});
  }
  { ast::Expr dropped = std::move(e); }
  SUCCEED();
}

TEST(Expression, CopiesShareNothingAndEqualityIsStructural) {
  auto a = expr("f(n.name, [1, 2.5, 'x'], {k: $p}) STARTS WITH 'a'");
  ast::Expr copy = a.clone();
  EXPECT_EQ(copy, a);
  std::string before = copy.to_string();
  { ast::Expr gone = std::move(a); }
  EXPECT_EQ(copy.to_string(), before);

  // Spans take part in equality.
  EXPECT_NE(expr("a + b"), expr(" a + b"));
  EXPECT_EQ(expr("a + b"), expr("a + b"));
  // Quoting takes part in equality.
  EXPECT_NE(expr("`a`"), expr("a  "));
  // Floats compare numerically; a NaN literal is not equal to itself.
  ast::Expr zero(ast::Literal{0.0}, Span{});
  ast::Expr negzero(ast::Literal{-0.0}, Span{});
  EXPECT_EQ(zero, negzero);
  ast::Expr nan(ast::Literal{std::nan("")}, Span{});
  EXPECT_NE(nan, nan.clone());
  // Integer 1 and float 1.0 are different literals.
  ast::Expr one_int(ast::Literal{int64_t{1}}, Span{});
  ast::Expr one_float(ast::Literal{1.0}, Span{});
  EXPECT_NE(one_int, one_float);
}

}  // namespace
}  // namespace velk::parser
