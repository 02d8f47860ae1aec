#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "query/exec/functions/functions_internal.h"
#include "query/exec/values/operators.h"

namespace velk::exec::expr::detail {

namespace {

using Args = std::span<const RuntimeValue>;
using R = EvalResult<RuntimeValue>;

// More elements than any sane query wants; the list is never pre-sized from
// the requested count.
constexpr uint64_t kMaxRangeElements = 100'000'000;

R fn_abs(std::string_view name, Args a, Span span) {
  if (!is_arity1(a)) return std::unexpected(arity1_error(name, span));
  if (auto* i = a[0].as_integer()) {
    return RuntimeValue::integer(*i < 0 ? VELK_TRY(checked_neg(*i, span)) : *i);
  }
  if (auto* f = a[0].as_float()) return RuntimeValue::float_(std::fabs(*f));
  return RuntimeValue::null();
}

template <double (*Op)(double)>
R rounding(std::string_view name, Args a, Span span) {
  if (!is_arity1(a)) return std::unexpected(arity1_error(name, span));
  if (auto* i = a[0].as_integer()) return RuntimeValue::float_(Op(static_cast<double>(*i)));
  if (auto* f = a[0].as_float()) return RuntimeValue::float_(Op(*f));
  return RuntimeValue::null();
}

double ceil_(double v) { return std::ceil(v); }
double floor_(double v) { return std::floor(v); }
double round_(double v) { return std::round(v); }
double sqrt_(double v) { return std::sqrt(v); }

R fn_sign(std::string_view name, Args a, Span span) {
  if (!is_arity1(a)) return std::unexpected(arity1_error(name, span));
  if (auto* i = a[0].as_integer()) return RuntimeValue::integer(*i > 0 ? 1 : (*i < 0 ? -1 : 0));
  if (auto* f = a[0].as_float()) return RuntimeValue::integer(*f > 0 ? 1 : (*f < 0 ? -1 : 0));
  return RuntimeValue::null();
}

EvalError range_type_error(const RuntimeValue& v, Span span) {
  return error(fmt::format("{} expects an integer, got {}", "range()", v.type_name()), span);
}

R fn_range(std::string_view, Args a, Span span) {
  if (a.size() < 2 || a.size() > 3) return std::unexpected(error("range(start, end[, step]) expects two or three integers", span));
  for (int i = 0; i < 2; ++i) {
    if (!a[i].is_null() && !a[i].as_integer()) return std::unexpected(range_type_error(a[i], span));
  }
  if (a[0].is_null() || a[1].is_null()) return RuntimeValue::null();
  int64_t step = 1;
  if (a.size() == 3) {
    if (a[2].is_null()) return RuntimeValue::null();
    if (!a[2].as_integer()) return std::unexpected(range_type_error(a[2], span));
    step = *a[2].as_integer();
    if (step == 0) return std::unexpected(error("range(): step must be non-zero", span));
  }
  const int64_t start = *a[0].as_integer(), end = *a[1].as_integer();
  std::vector<RuntimeValue> out;
  if ((step > 0 && start > end) || (step < 0 && start < end)) return RuntimeValue::list(std::move(out));
  __int128 count = (static_cast<__int128>(end) - start) / step + 1;
  if (count > static_cast<__int128>(kMaxRangeElements)) {
    return std::unexpected(error(
        fmt::format("range(): the list would hold more than {} elements", kMaxRangeElements), span));
  }
  for (__int128 v = start; step > 0 ? v <= end : v >= end; v += step) {
    out.push_back(RuntimeValue::integer(static_cast<int64_t>(v)));
  }
  return RuntimeValue::list(std::move(out));
}

constexpr FunctionEntry kEntries[] = {
    {"abs", fn_abs},
    {"ceil", rounding<ceil_>},
    {"floor", rounding<floor_>},
    {"round", rounding<round_>},
    {"sqrt", rounding<sqrt_>},
    {"sign", fn_sign},
    {"range", fn_range},
};

}  // namespace

std::span<const FunctionEntry> numeric_functions() { return kEntries; }

}  // namespace velk::exec::expr::detail
