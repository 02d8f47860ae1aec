#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "query/exec/values/operators.h"
#include "test_values.h"

namespace velk::exec::expr {
namespace {

using namespace velk::exec::testing;
using Op = BinaryOp;

std::string show(const EvalResult<RuntimeValue>& r) { return r ? dbg(*r) : "error: " + r.error().message; }

TEST(Operators, ResultsTable) {
  struct Case {
    Op op;
    RuntimeValue l, r;
    std::string want;
  };
  const int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  const Case cases[] = {
      // Three-valued logic.
      {Op::And, B(true), Nul(), "Null"},
      {Op::And, B(false), Nul(), "Bool(false)"},
      {Op::And, B(false), I(1), "Bool(false)"},
      {Op::And, B(true), I(1), "Null"},
      {Op::Or, B(true), Nul(), "Bool(true)"},
      {Op::Or, B(false), Nul(), "Null"},
      {Op::Xor, B(true), Nul(), "Null"},
      {Op::Xor, Nul(), Nul(), "Null"},
      {Op::Xor, B(true), B(false), "Bool(true)"},
      // Equality and ordering.
      {Op::Eq, I(1), F(1.0), "Bool(true)"},
      {Op::Eq, I(1), S("1"), "Bool(false)"},
      {Op::Eq, Nul(), Nul(), "Null"},
      {Op::Eq, L({I(1)}), L({I(1)}), "Bool(true)"},
      {Op::Eq, L({I(1)}), L({Nul()}), "Null"},
      {Op::Ne, L({I(1)}), L({Nul()}), "Null"},
      {Op::Ne, L({I(1), Nul()}), L({I(2), Nul()}), "Bool(true)"},
      {Op::Ne, I(1), S("a"), "Bool(true)"},
      {Op::Lt, I(1), F(2.5), "Bool(true)"},
      {Op::Lt, S("a"), I(1), "Null"},
      {Op::Lt, L({I(1)}), L({I(2)}), "Null"},
      {Op::Lt, Nul(), I(1), "Null"},
      {Op::Lt, F(std::nan("")), I(1), "Null"},
      {Op::Ge, I(2), F(2.0), "Bool(true)"},
      {Op::Le, I(3), I(2), "Bool(false)"},
      // Arithmetic.
      // Integer results outside 64 bits fail; the float forms do not.
      {Op::Add, I(kMax), I(1), "error: integer overflow"},
      {Op::Add, I(kMax), I(kMin), "Integer(-1)"},
      {Op::Add, I(kMax), F(1.0), "Float(9.223372036854776e18)"},
      {Op::Sub, I(kMin), I(1), "error: integer overflow"},
      {Op::Sub, I(0), I(kMin), "error: integer overflow"},
      {Op::Sub, I(-1), I(kMax), "Integer(-9223372036854775808)"},
      {Op::Mul, I(3), I(-4), "Integer(-12)"},
      {Op::Mul, I(kMax), I(2), "error: integer overflow"},
      {Op::Mul, I(3037000500), I(3037000500), "error: integer overflow"},
      {Op::Mul, I(3037000499), I(3037000499), "Integer(9223372030926249001)"},
      {Op::Mul, I(kMin), I(-1), "error: integer overflow"},
      {Op::Add, S("a"), I(1), "String(\"a1\")"},
      {Op::Add, F(1.0), S("x"), "String(\"1x\")"},
      {Op::Add, S("v"), B(true), "String(\"vtrue\")"},
      {Op::Add, S("d"), RuntimeValue::date(0), "String(\"d1970-01-01\")"},
      {Op::Add, S("a"), L({I(1)}), "List([String(\"a\"), Integer(1)])"},
      {Op::Add, L({I(1)}), S("a"), "List([Integer(1), String(\"a\")])"},
      {Op::Add, L({I(1), I(2)}), L({I(3)}), "List([Integer(1), Integer(2), Integer(3)])"},
      {Op::Add, I(1), L({I(2)}), "List([Integer(1), Integer(2)])"},
      {Op::Add, S("a"), RuntimeValue::map({{"k", I(1)}}), "error: cannot apply `+` between STRING and MAP"},
      {Op::Add, Nul(), S("a"), "Null"},
      {Op::Sub, S("a"), I(1), "error: cannot apply `-` between STRING and INTEGER"},
      // Only integer / integer 0 has no answer.
      {Op::Div, F(1.5), I(0), "Float(inf)"},
      {Op::Div, I(-1), F(0.0), "Float(-inf)"},
      {Op::Div, S("a"), I(0), "error: cannot apply `/` between STRING and INTEGER"},
      {Op::Div, Nul(), I(0), "Null"},
      {Op::Div, F(1.5), F(0.0), "Float(inf)"},
      {Op::Div, I(-7), I(2), "Integer(-3)"},
      {Op::Div, I(7), F(2.0), "Float(3.5)"},
      {Op::Div, I(kMin), I(-1), "error: integer overflow"},
      {Op::Div, I(kMin), I(1), "Integer(-9223372036854775808)"},
      {Op::Div, S("a"), I(2), "error: cannot apply `/` between STRING and INTEGER"},
      {Op::Mod, I(-7), I(3), "Integer(2)"},
      {Op::Mod, I(7), I(-3), "Integer(1)"},
      {Op::Mod, I(-7), I(-3), "Integer(2)"},
      {Op::Mod, I(kMin), I(-1), "Integer(0)"},
      {Op::Mod, I(5), I(0), "error: integer division by zero"},
      {Op::Mod, F(-7.0), I(3), "Float(-1.0)"},
      {Op::Mod, I(7), F(0.0), "Float(NaN)"},
      {Op::Mod, B(true), I(2), "error: cannot apply `%` between BOOLEAN and INTEGER"},
      {Op::Pow, I(2), I(10), "Float(1024.0)"},
      {Op::Pow, I(2), I(-1), "Float(0.5)"},
      {Op::Pow, I(0), I(0), "Float(1.0)"},
      {Op::Pow, S("a"), I(2), "error: cannot apply `^` between STRING and INTEGER"},
      // Regular expressions.
      {Op::RegexMatch, S("abc"), S("a.c"), "Bool(true)"},
      {Op::RegexMatch, S("xabcx"), S("abc"), "Bool(false)"},
      {Op::RegexMatch, S("ab"), S("a|ab"), "Bool(true)"},
      {Op::RegexMatch, I(1), S("a"), "Null"},
      {Op::RegexMatch, Nul(), S("("), "Null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(eval_binary(c.op, c.l, c.r, Span{1, 2})), c.want)
        << dbg(c.l) << " " << symbol(c.op) << " " << dbg(c.r);
  }
}

TEST(Operators, BadRegexNamesPatternAndSpan) {
  auto r = eval_binary(Op::RegexMatch, S("abc"), S("("), Span{3, 9});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("invalid regular expression `(`: ")) << r.error().message;
  EXPECT_GT(r.error().message.size(), std::string("invalid regular expression `(`: ").size());
  EXPECT_EQ(r.error().span, (Span{3, 9}));
}

TEST(Operators, CompiledRegexReusedAcrossRows) {
  auto re = CompiledRegex::compile("[a-z]+\\d", Span{});
  ASSERT_TRUE(re);
  EXPECT_TRUE(re->matches("abc1"));
  EXPECT_FALSE(re->matches("abc1x"));
  EXPECT_FALSE(re->matches("1"));
}

}  // namespace
}  // namespace velk::exec::expr
