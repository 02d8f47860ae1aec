#include "storage/index/query_equal_forms.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace velk {

namespace {

constexpr double kTwo63 = 9223372036854775808.0;

bool as_number(const Value& v, double& out) {
  if (const int64_t* i = v.as_i64()) {
    out = static_cast<double>(*i);
    return true;
  }
  if (const double* f = v.as_f64()) {
    out = *f;
    return true;
  }
  return false;
}

}  // namespace

std::vector<Value> query_equal_forms(const Value& value) {
  std::vector<Value> out;
  if (const int64_t* n = value.as_i64()) {
    out.push_back(value);
    out.push_back(Value::f64(static_cast<double>(*n)));
    return out;
  }
  if (const double* fp = value.as_f64()) {
    const double f = *fp;
    if (std::isnan(f)) return out;
    out.push_back(value);
    if (!std::isfinite(f) || f != std::trunc(f) || f < -kTwo63 || f > kTwo63) return out;
    // The integers converting to f form one run around it; 2^63 itself is
    // no integer, but the largest ones round up to it.
    const int64_t centre = f >= kTwo63 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(f);
    if (static_cast<double>(centre) != f) return out;
    int64_t lo = centre, hi = centre;
    while (lo > std::numeric_limits<int64_t>::min() && static_cast<double>(lo - 1) == f) --lo;
    while (hi < std::numeric_limits<int64_t>::max() && static_cast<double>(hi + 1) == f) ++hi;
    for (int64_t i = lo;; ++i) {
      out.push_back(Value::i64(i));
      if (i == hi) break;
    }
    return out;
  }
  if (value.is_null()) return out;
  out.push_back(value);
  return out;
}

bool query_equal(const Value& stored, const Value& wanted) {
  const int64_t* a = stored.as_i64();
  const int64_t* b = wanted.as_i64();
  if (a && b) return *a == *b;
  double x, y;
  const bool nx = as_number(stored, x), ny = as_number(wanted, y);
  if (nx || ny) return nx && ny && x == y;
  if (stored.is_null() || wanted.is_null()) return false;
  return stored == wanted;
}

}  // namespace velk
