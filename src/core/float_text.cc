#include "core/float_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace velk::float_text {

namespace {

// A finite non-zero magnitude as d.ddd x 10^exp.
struct Decimal {
  char digits[24];
  int ndigits = 0;
  int exp = 0;
};

template <class T>
Decimal decompose(T magnitude) {
  char buf[48];
  auto r = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  Decimal d;
  const char* p = buf;
  d.digits[d.ndigits++] = *p++;
  if (*p == '.') {
    for (++p; *p != 'e'; ++p) d.digits[d.ndigits++] = *p;
  }
  ++p;  // 'e'
  bool neg = *p++ == '-';
  int e = 0;
  for (; p != r.ptr; ++p) e = e * 10 + (*p - '0');
  d.exp = neg ? -e : e;
  return d;
}

// Longest layout: sign, "0." and 5 zeros (or 15 padding zeros) and 17 digits,
// or the exponent form; well under the buffer size.
constexpr size_t kBuf = 64;

char* put_plain(char* o, const Decimal& d) {
  if (d.exp >= 0) {
    int int_digits = d.exp + 1;
    if (d.ndigits <= int_digits) {
      o = std::copy_n(d.digits, d.ndigits, o);
      o = std::fill_n(o, int_digits - d.ndigits, '0');
      *o++ = '.';
      *o++ = '0';
    } else {
      o = std::copy_n(d.digits, int_digits, o);
      *o++ = '.';
      o = std::copy_n(d.digits + int_digits, d.ndigits - int_digits, o);
    }
  } else {
    *o++ = '0';
    *o++ = '.';
    o = std::fill_n(o, -d.exp - 1, '0');
    o = std::copy_n(d.digits, d.ndigits, o);
  }
  return o;
}

char* put_exponent(char* o, const Decimal& d, bool plus_sign) {
  *o++ = d.digits[0];
  if (d.ndigits > 1) {
    *o++ = '.';
    o = std::copy_n(d.digits + 1, d.ndigits - 1, o);
  }
  *o++ = 'e';
  if (d.exp < 0) {
    *o++ = '-';
  } else if (plus_sign) {
    *o++ = '+';
  }
  return std::to_chars(o, o + 8, d.exp < 0 ? -d.exp : d.exp).ptr;
}

// Writes straight into the output's spare room: per-piece appends cost as
// much as the digit generation itself.
template <class Fn>
void append_with(std::string& out, Fn&& fill) {
  const size_t old = out.size();
  out.resize_and_overwrite(old + kBuf, [&](char* p, size_t) { return static_cast<size_t>(fill(p + old) - p); });
}

template <class T>
void append_debug(std::string& out, T v) {
  append_with(out, [v](char* o) {
    if (std::isnan(v)) return std::copy_n("NaN", 3, o);
    if (std::signbit(v)) *o++ = '-';
    T m = std::fabs(v);
    if (std::isinf(m)) return std::copy_n("inf", 3, o);
    if (m == T(0)) return std::copy_n("0.0", 3, o);
    if (m >= T(1e16) || m < T(1e-4)) return put_exponent(o, decompose(m), false);
    return put_plain(o, decompose(m));
  });
}

template <class T>
void append_json(std::string& out, T v, int min_exp, int max_exp) {
  append_with(out, [=](char* o) {
    if (!std::isfinite(v)) return std::copy_n("null", 4, o);
    if (std::signbit(v)) *o++ = '-';
    T m = std::fabs(v);
    if (m == T(0)) return std::copy_n("0.0", 3, o);
    Decimal d = decompose(m);
    return d.exp >= min_exp && d.exp <= max_exp ? put_plain(o, d) : put_exponent(o, d, true);
  });
}

}  // namespace

void append_debug_f64(std::string& out, double v) { append_debug(out, v); }
void append_debug_f32(std::string& out, float v) { append_debug(out, v); }
void append_json_f64(std::string& out, double v) { append_json(out, v, -5, 15); }
void append_json_f32(std::string& out, float v) { append_json(out, v, -6, 12); }

std::string debug_f64(double v) {
  std::string s;
  append_debug_f64(s, v);
  return s;
}
std::string debug_f32(float v) {
  std::string s;
  append_debug_f32(s, v);
  return s;
}
std::string json_f64(double v) {
  std::string s;
  append_json_f64(s, v);
  return s;
}
std::string json_f32(float v) {
  std::string s;
  append_json_f32(s, v);
  return s;
}

}  // namespace velk::float_text
