#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "query/exec/query_error.h"
#include "query/exec/values/value.h"

namespace velk::exec::expr {

// Same members, in the same order, as the syntax tree's binary operator, so
// the evaluator converts with a cast.
enum class BinaryOp : uint8_t { Add, Sub, Mul, Div, Mod, Pow, And, Or, Xor, Eq, Ne, Lt, Gt, Le, Ge, RegexMatch };

// "+", "-", ..., "AND", "=~".
std::string_view symbol(BinaryOp op);

EvalResult<RuntimeValue> eval_binary(BinaryOp op, const RuntimeValue& left, const RuntimeValue& right, Span span);

EvalResult<RuntimeValue> add(const RuntimeValue& left, const RuntimeValue& right, Span span);
EvalResult<RuntimeValue> sub(const RuntimeValue& left, const RuntimeValue& right, Span span);
EvalResult<RuntimeValue> mul(const RuntimeValue& left, const RuntimeValue& right, Span span);
EvalResult<RuntimeValue> div(const RuntimeValue& left, const RuntimeValue& right, Span span);
EvalResult<RuntimeValue> rem(const RuntimeValue& left, const RuntimeValue& right, Span span);
EvalResult<RuntimeValue> pow(const RuntimeValue& left, const RuntimeValue& right, Span span);
EvalResult<RuntimeValue> regex_match(const RuntimeValue& left, const RuntimeValue& right, Span span);

// A pattern of `=~`, anchored at both ends. Callers holding a constant
// pattern compile it once and reuse it across rows.
class CompiledRegex {
 public:
  static EvalResult<CompiledRegex> compile(const std::string& pattern, Span span);
  bool matches(std::string_view text) const;

 private:
  std::shared_ptr<const void> re_;  // an RE2, kept out of this header
};

// Checked 64-bit arithmetic: an integer result outside the range fails with
// "integer overflow" instead of wrapping to a wrong number.
inline constexpr std::string_view kIntegerOverflow = "integer overflow";
EvalResult<int64_t> checked_add(int64_t a, int64_t b, Span span);
EvalResult<int64_t> checked_sub(int64_t a, int64_t b, Span span);
EvalResult<int64_t> checked_mul(int64_t a, int64_t b, Span span);
// Unary minus and abs(): only the smallest integer has no counterpart.
EvalResult<int64_t> checked_neg(int64_t a, Span span);

}  // namespace velk::exec::expr
