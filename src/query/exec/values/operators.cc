#include "query/exec/values/operators.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <re2/re2.h>

namespace velk::exec::expr {

namespace {

using K = RuntimeValue::Kind;

EvalError type_error(std::string_view sym, const RuntimeValue& l, const RuntimeValue& r, Span span) {
  return EvalError{fmt::format("cannot apply `{}` between {} and {}", sym, l.type_name(), r.type_name()), span};
}

bool as_f64(const RuntimeValue& v, double& out) {
  if (auto* i = v.as_integer()) {
    out = static_cast<double>(*i);
    return true;
  }
  if (auto* f = v.as_float()) {
    out = *f;
    return true;
  }
  return false;
}

bool both_numeric(const RuntimeValue& l, const RuntimeValue& r, double& x, double& y) {
  return as_f64(l, x) && as_f64(r, y);
}

std::optional<bool> as_bool(const RuntimeValue& v) {
  if (auto* b = v.as_bool()) return *b;
  return std::nullopt;
}

}  // namespace

EvalResult<int64_t> checked_add(int64_t a, int64_t b, Span span) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return std::unexpected(EvalError{std::string(kIntegerOverflow), span});
  return out;
}

EvalResult<int64_t> checked_sub(int64_t a, int64_t b, Span span) {
  int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) return std::unexpected(EvalError{std::string(kIntegerOverflow), span});
  return out;
}

EvalResult<int64_t> checked_mul(int64_t a, int64_t b, Span span) {
  int64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return std::unexpected(EvalError{std::string(kIntegerOverflow), span});
  return out;
}

EvalResult<int64_t> checked_neg(int64_t a, Span span) { return checked_sub(0, a, span); }

std::string_view symbol(BinaryOp op) {
  static constexpr std::string_view kSymbols[] = {"+", "-", "*", "/", "%", "^", "AND", "OR",
                                                  "XOR", "=", "<>", "<", ">", "<=", ">=", "=~"};
  return kSymbols[static_cast<size_t>(op)];
}

EvalResult<RuntimeValue> add(const RuntimeValue& l, const RuntimeValue& r, Span span) {
  if (l.kind() == K::Integer && r.kind() == K::Integer) {
    return RuntimeValue::integer(VELK_TRY(checked_add(*l.as_integer(), *r.as_integer(), span)));
  }
  double x, y;
  if (both_numeric(l, r, x, y)) return RuntimeValue::float_(x + y);
  if (l.kind() == K::String && r.kind() == K::String) return RuntimeValue::string(*l.as_string() + *r.as_string());
  if (l.kind() == K::List && r.kind() == K::List) {
    std::vector<RuntimeValue> items;
    items.reserve(l.as_list()->size() + r.as_list()->size());
    items.insert(items.end(), l.as_list()->begin(), l.as_list()->end());
    items.insert(items.end(), r.as_list()->begin(), r.as_list()->end());
    return RuntimeValue::list(std::move(items));
  }
  if (l.kind() == K::List) {
    std::vector<RuntimeValue> items = *l.as_list();
    items.push_back(r);
    return RuntimeValue::list(std::move(items));
  }
  if (r.kind() == K::List) {
    std::vector<RuntimeValue> items;
    items.reserve(r.as_list()->size() + 1);
    items.push_back(l);
    items.insert(items.end(), r.as_list()->begin(), r.as_list()->end());
    return RuntimeValue::list(std::move(items));
  }
  if (l.kind() == K::String) {
    std::string s = *l.as_string();
    if (r.append_display(s)) return RuntimeValue::string(std::move(s));
  } else if (r.kind() == K::String) {
    std::string s;
    if (l.append_display(s)) {
      s += *r.as_string();
      return RuntimeValue::string(std::move(s));
    }
  }
  return std::unexpected(type_error("+", l, r, span));
}

EvalResult<RuntimeValue> sub(const RuntimeValue& l, const RuntimeValue& r, Span span) {
  if (l.kind() == K::Integer && r.kind() == K::Integer) {
    return RuntimeValue::integer(VELK_TRY(checked_sub(*l.as_integer(), *r.as_integer(), span)));
  }
  double x, y;
  if (both_numeric(l, r, x, y)) return RuntimeValue::float_(x - y);
  return std::unexpected(type_error("-", l, r, span));
}

EvalResult<RuntimeValue> mul(const RuntimeValue& l, const RuntimeValue& r, Span span) {
  if (l.kind() == K::Integer && r.kind() == K::Integer) {
    return RuntimeValue::integer(VELK_TRY(checked_mul(*l.as_integer(), *r.as_integer(), span)));
  }
  double x, y;
  if (both_numeric(l, r, x, y)) return RuntimeValue::float_(x * y);
  return std::unexpected(type_error("*", l, r, span));
}

EvalResult<RuntimeValue> div(const RuntimeValue& l, const RuntimeValue& r, Span span) {
  if (l.kind() == K::Integer && r.kind() == K::Integer) {
    int64_t a = *l.as_integer(), b = *r.as_integer();
    // Only integer division has no answer for zero; a float operand gives
    // Infinity or NaN below.
    if (b == 0) return std::unexpected(EvalError{"integer division by zero", span});
    // The one quotient outside the range.
    if (a == std::numeric_limits<int64_t>::min() && b == -1) {
      return std::unexpected(EvalError{std::string(kIntegerOverflow), span});
    }
    return RuntimeValue::integer(a / b);
  }
  double x, y;
  if (both_numeric(l, r, x, y)) return RuntimeValue::float_(x / y);
  return std::unexpected(type_error("/", l, r, span));
}

EvalResult<RuntimeValue> rem(const RuntimeValue& l, const RuntimeValue& r, Span span) {
  if (l.kind() == K::Integer && r.kind() == K::Integer) {
    int64_t a = *l.as_integer(), b = *r.as_integer();
    if (b == 0) return std::unexpected(EvalError{"integer division by zero", span});
    if (b == -1) return RuntimeValue::integer(0);  // also covers the minimum, whose % -1 would trap
    int64_t m = a % b;
    if (m < 0) m = b < 0 ? m - b : m + b;  // Euclidean: always non-negative
    return RuntimeValue::integer(m);
  }
  double x, y;
  if (both_numeric(l, r, x, y)) return RuntimeValue::float_(std::fmod(x, y));
  return std::unexpected(type_error("%", l, r, span));
}

EvalResult<RuntimeValue> pow(const RuntimeValue& l, const RuntimeValue& r, Span span) {
  double x, y;
  if (both_numeric(l, r, x, y)) return RuntimeValue::float_(std::pow(x, y));
  return std::unexpected(type_error("^", l, r, span));
}

EvalResult<CompiledRegex> CompiledRegex::compile(const std::string& pattern, Span span) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<RE2>("^(?:" + pattern + ")$", opts);
  if (!re->ok()) {
    return std::unexpected(EvalError{fmt::format("invalid regular expression `{}`: {}", pattern, re->error()), span});
  }
  CompiledRegex out;
  out.re_ = std::move(re);
  return out;
}

bool CompiledRegex::matches(std::string_view text) const {
  return RE2::FullMatch(text, *static_cast<const RE2*>(re_.get()));
}

EvalResult<RuntimeValue> regex_match(const RuntimeValue& l, const RuntimeValue& r, Span span) {
  if (l.kind() != K::String || r.kind() != K::String) return RuntimeValue::null();
  auto re = VELK_TRY(CompiledRegex::compile(*r.as_string(), span));
  return RuntimeValue::boolean(re.matches(*l.as_string()));
}

EvalResult<RuntimeValue> eval_binary(BinaryOp op, const RuntimeValue& l, const RuntimeValue& r, Span span) {
  switch (op) {
    case BinaryOp::And: {
      auto a = as_bool(l), b = as_bool(r);
      if ((a && !*a) || (b && !*b)) return RuntimeValue::boolean(false);
      if (a && b) return RuntimeValue::boolean(true);
      return RuntimeValue::null();
    }
    case BinaryOp::Or: {
      auto a = as_bool(l), b = as_bool(r);
      if ((a && *a) || (b && *b)) return RuntimeValue::boolean(true);
      if (a && b) return RuntimeValue::boolean(false);
      return RuntimeValue::null();
    }
    case BinaryOp::Xor: {
      auto a = as_bool(l), b = as_bool(r);
      if (a && b) return RuntimeValue::boolean(*a != *b);
      return RuntimeValue::null();
    }
    default: break;
  }
  if (l.is_null() || r.is_null()) return RuntimeValue::null();
  switch (op) {
    case BinaryOp::Eq:
    case BinaryOp::Ne: {
      std::optional<bool> e = RuntimeValue::equals(l, r);
      if (!e) return RuntimeValue::null();
      return RuntimeValue::boolean(*e == (op == BinaryOp::Eq));
    }
    case BinaryOp::Lt:
    case BinaryOp::Gt:
    case BinaryOp::Le:
    case BinaryOp::Ge: {
      Ordering c = RuntimeValue::compare(l, r);
      if (c == Ordering::Incomparable) return RuntimeValue::null();
      bool res = op == BinaryOp::Lt   ? c == Ordering::Less
                 : op == BinaryOp::Gt ? c == Ordering::Greater
                 : op == BinaryOp::Le ? c != Ordering::Greater
                                      : c != Ordering::Less;
      return RuntimeValue::boolean(res);
    }
    case BinaryOp::Add: return add(l, r, span);
    case BinaryOp::Sub: return sub(l, r, span);
    case BinaryOp::Mul: return mul(l, r, span);
    case BinaryOp::Div: return div(l, r, span);
    case BinaryOp::Mod: return rem(l, r, span);
    case BinaryOp::Pow: return pow(l, r, span);
    case BinaryOp::RegexMatch: return regex_match(l, r, span);
    default: return RuntimeValue::null();
  }
}

}  // namespace velk::exec::expr
