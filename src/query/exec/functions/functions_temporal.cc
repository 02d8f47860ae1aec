// Temporal constructors and type conversions.

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "core/timestamp.h"
#include "query/exec/functions/functions_internal.h"

namespace velk::exec::expr::detail {

namespace {

using Args = std::span<const RuntimeValue>;
using R = EvalResult<RuntimeValue>;
using K = RuntimeValue::Kind;

int64_t clock_micros() {
  int64_t us = timestamp::to_unix_micros(timestamp::now());
  return us < 0 ? 0 : us;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// `n` ASCII digits at `pos`.
bool fixed_digits(std::string_view s, size_t pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!digit(s[i])) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// One or two digits.
bool short_digits(std::string_view s, size_t& pos, int64_t& out) {
  size_t start = pos;
  out = 0;
  while (pos < s.size() && pos - start < 2 && digit(s[pos])) out = out * 10 + (s[pos++] - '0');
  return pos > start;
}

bool valid_date(int64_t y, int64_t m, int64_t d) {
  return y >= timestamp::kMinYear && y <= timestamp::kMaxYear && m >= 1 && m <= 12 && d >= 1 &&
         d <= static_cast<int64_t>(timestamp::days_in_month(y, static_cast<unsigned>(m)));
}

// "%Y-%m-%d" at the start of `s`: optional sign, four or more year digits,
// one- or two-digit month and day. Advances `pos`; the day count on success.
bool parse_ymd(std::string_view s, size_t& pos, int64_t& days) {
  bool neg = false;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) neg = s[pos++] == '-';
  size_t start = pos;
  int64_t y = 0;
  while (pos < s.size() && digit(s[pos]) && pos - start < 7) y = y * 10 + (s[pos++] - '0');
  if (pos - start < 4) return false;
  if (neg) y = -y;
  int64_t m, d;
  if (pos >= s.size() || s[pos++] != '-' || !short_digits(s, pos, m)) return false;
  if (pos >= s.size() || s[pos++] != '-' || !short_digits(s, pos, d)) return false;
  if (!valid_date(y, m, d)) return false;
  days = timestamp::days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
  return true;
}

// The instant-with-offset form on fixed byte positions.
bool parse_offset_form(std::string_view s, int64_t& micros) {
  if (s.size() < 19) return false;
  int64_t y, mo, d, h, mi, se;
  if (!fixed_digits(s, 0, 4, y) || s[4] != '-' || !fixed_digits(s, 5, 2, mo) || s[7] != '-' ||
      !fixed_digits(s, 8, 2, d) || !valid_date(y, mo, d))
    return false;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
  if (!fixed_digits(s, 11, 2, h) || s[13] != ':' || !fixed_digits(s, 14, 2, mi) || s[16] != ':' ||
      !fixed_digits(s, 17, 2, se) || h > 23 || mi > 59 || se > 60)
    return false;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && digit(s[pos])) {
      if (pos - start < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
    }
    size_t n = pos - start;
    if (n == 0) return false;
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else {
    int sign;
    if (pos < s.size() && s[pos] == '+') {
      sign = 1;
      ++pos;
    } else if (pos < s.size() && s[pos] == '-') {
      sign = -1;
      ++pos;
    } else if (s.substr(pos, 3) == "\xe2\x88\x92") {  // U+2212 minus sign
      sign = -1;
      pos += 3;
    } else {
      return false;
    }
    int64_t oh, om;
    if (!fixed_digits(s, pos, 2, oh) || pos + 2 >= s.size() || s[pos + 2] != ':' || !fixed_digits(s, pos + 3, 2, om) ||
        oh > 23 || om > 59)
      return false;
    pos += 5;
    offset = sign * (oh * 3600 + om * 60);
  }
  if (pos != s.size()) return false;
  int64_t days = timestamp::days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - offset;
  micros = secs * 1'000'000 + nanos / 1000;
  return true;
}

// "%Y-%m-%d", then optionally `sep` and "%H:%M:%S"; the whole text.
bool parse_plain_form(std::string_view s, char sep, bool with_time, int64_t& micros) {
  size_t pos = 0;
  int64_t days;
  if (!parse_ymd(s, pos, days)) return false;
  int64_t secs = days * 86400;
  if (with_time) {
    int64_t h, m, se;
    if (pos >= s.size() || s[pos++] != sep) return false;
    if (!short_digits(s, pos, h) || pos >= s.size() || s[pos++] != ':') return false;
    if (!short_digits(s, pos, m) || pos >= s.size() || s[pos++] != ':') return false;
    if (!short_digits(s, pos, se)) return false;
    if (h > 23 || m > 59 || se > 60) return false;
    secs += h * 3600 + m * 60 + se;
  }
  if (pos != s.size()) return false;
  micros = secs * 1'000'000;
  return true;
}

R fn_date(std::string_view, Args a, Span span) {
  auto shape = [&] { return std::unexpected(error("date() takes no arguments or a single YYYY-MM-DD string", span)); };
  if (a.empty()) return RuntimeValue::date(static_cast<int32_t>(clock_micros() / 86'400'000'000LL));
  if (a.size() != 1) return shape();
  const RuntimeValue& v = a[0];
  if (v.is_null()) return RuntimeValue::null();
  if (v.kind() == K::Date) return v;
  if (auto* s = v.as_string()) {
    size_t pos = 0;
    int64_t days;
    if (parse_ymd(*s, pos, days) && pos == s->size()) return RuntimeValue::date(static_cast<int32_t>(days));
    return std::unexpected(error(fmt::format("date(): could not parse `{}` as YYYY-MM-DD", *s), span));
  }
  return shape();
}

R fn_datetime(std::string_view name, Args a, Span span) {
  auto shape = [&] {
    return std::unexpected(error(fmt::format("{}() takes no arguments or a single ISO-8601 string", name), span));
  };
  if (a.empty()) return RuntimeValue::datetime(clock_micros());
  if (a.size() != 1) return shape();
  const RuntimeValue& v = a[0];
  if (v.is_null()) return RuntimeValue::null();
  if (v.kind() == K::DateTime) return v;
  if (auto* s = v.as_string()) {
    int64_t us;
    if (parse_offset_form(*s, us) || parse_plain_form(*s, 'T', true, us) || parse_plain_form(*s, ' ', true, us) ||
        parse_plain_form(*s, 0, false, us)) {
      return RuntimeValue::datetime(us);
    }
    return std::unexpected(error(fmt::format("datetime(): could not parse `{}` as an ISO-8601 datetime", *s), span));
  }
  return shape();
}

R fn_timestamp(std::string_view, Args a, Span span) {
  if (!a.empty()) return std::unexpected(error("timestamp() takes no arguments", span));
  return RuntimeValue::integer(clock_micros() / 1000);
}

R fn_tostring(std::string_view name, Args a, Span span) {
  if (!is_arity1(a)) return std::unexpected(arity1_error(name, span));
  if (a[0].is_null()) return RuntimeValue::null();
  auto s = a[0].to_display_string();
  if (!s) return std::unexpected(error(fmt::format("toString() expects a scalar value, got {}", a[0].type_name()), span));
  return RuntimeValue::string(std::move(*s));
}

std::optional<int64_t> parse_integer(std::string_view t) {
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || !std::all_of(t.begin(), t.end(), digit)) return std::nullopt;
  uint64_t mag;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), mag);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    if (mag > kMaxPos + 1) return std::nullopt;
    return static_cast<int64_t>(0 - mag);
  }
  if (mag > kMaxPos) return std::nullopt;
  return static_cast<int64_t>(mag);
}

R fn_tointeger(std::string_view name, Args a, Span span) {
  if (!is_arity1(a)) return std::unexpected(arity1_error(name, span));
  const RuntimeValue& v = a[0];
  switch (v.kind()) {
    case K::Bool: return RuntimeValue::integer(*v.as_bool() ? 1 : 0);
    case K::Integer: return v;
    case K::Float: {
      double f = *v.as_float();
      if (f != f) return RuntimeValue::integer(0);
      if (f >= 9223372036854775808.0) return RuntimeValue::integer(std::numeric_limits<int64_t>::max());
      if (f <= -9223372036854775808.0) return RuntimeValue::integer(std::numeric_limits<int64_t>::min());
      return RuntimeValue::integer(static_cast<int64_t>(f));
    }
    case K::String: {
      auto n = parse_integer(trim_white(*v.as_string(), true, true));
      return n ? RuntimeValue::integer(*n) : RuntimeValue::null();
    }
    default: return RuntimeValue::null();
  }
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != b[i]) return false;
  }
  return true;
}

std::optional<double> parse_float(std::string_view t) {
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (ieq(t, "inf") || ieq(t, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (ieq(t, "nan")) return neg ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < t.size() && digit(t[i])) ++i, ++int_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && digit(t[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exp_start = i;
    while (i < t.size() && digit(t[i])) ++i;
    if (i == exp_start) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  double d = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // Too large becomes an infinity, too small a zero (or subnormal).
    d = std::strtod(std::string(t).c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return neg ? -d : d;
}

R fn_tofloat(std::string_view name, Args a, Span span) {
  if (!is_arity1(a)) return std::unexpected(arity1_error(name, span));
  const RuntimeValue& v = a[0];
  switch (v.kind()) {
    case K::Integer: return RuntimeValue::float_(static_cast<double>(*v.as_integer()));
    case K::Float: return v;
    case K::String: {
      auto f = parse_float(trim_white(*v.as_string(), true, true));
      return f ? RuntimeValue::float_(*f) : RuntimeValue::null();
    }
    default: return RuntimeValue::null();
  }
}

R fn_toboolean(std::string_view name, Args a, Span span) {
  if (!is_arity1(a)) return std::unexpected(arity1_error(name, span));
  const RuntimeValue& v = a[0];
  switch (v.kind()) {
    case K::Bool: return v;
    case K::Integer: {
      int64_t i = *v.as_integer();
      return i == 0 ? RuntimeValue::boolean(false) : (i == 1 ? RuntimeValue::boolean(true) : RuntimeValue::null());
    }
    case K::String: {
      std::string_view t = trim_white(*v.as_string(), true, true);
      if (ieq(t, "true")) return RuntimeValue::boolean(true);
      if (ieq(t, "false")) return RuntimeValue::boolean(false);
      return RuntimeValue::null();
    }
    default: return RuntimeValue::null();
  }
}

constexpr FunctionEntry kEntries[] = {
    {"date", fn_date},
    {"datetime", fn_datetime},
    {"localdatetime", fn_datetime},
    {"timestamp", fn_timestamp},
    {"tostring", fn_tostring},
    {"tointeger", fn_tointeger},
    {"tofloat", fn_tofloat},
    {"toboolean", fn_toboolean},
};

}  // namespace

std::span<const FunctionEntry> temporal_functions() { return kEntries; }

}  // namespace velk::exec::expr::detail
