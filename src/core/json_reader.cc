#include "core/json_reader.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/env.h"
#include "core/env_version.h"
#include "core/result.h"
#include "core/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velk::json {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlChar =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";

// Bytes a string can hold without a closer look: printable ASCII other than
// the quote and the backslash.
constexpr std::array<bool, 256> make_plain_table() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}
constexpr std::array<bool, 256> kPlain = make_plain_table();

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), or 0.
size_t utf8_sequence_length(const unsigned char* p, size_t avail) {
  const unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) {
    if (avail >= 2 && (p[1] & 0xC0) == 0x80) return 2;
    return 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) {
      return 0;
    }
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- Number ----------------------------------------------------------------

double Number::as_f64() const {
  switch (type) {
    case Type::U64:
      return static_cast<double>(u);
    case Type::I64:
      return static_cast<double>(i);
    case Type::F64:
      return f;
  }
  return f;
}

std::string Number::describe() const {
  switch (type) {
    case Type::U64:
      return found_integer(u);
    case Type::I64:
      return found_integer(i);
    case Type::F64:
      return found_float(f);
  }
  return found_float(f);
}

// ---- messages --------------------------------------------------------------

std::string found_integer(uint64_t v) { return fmt::format("integer `{}`", v); }
std::string found_integer(int64_t v) { return fmt::format("integer `{}`", v); }

std::string found_float(double v) {
  // Plain decimal digits, never an exponent, with ".0" added to whole values.
  std::string digits;
  if (std::isnan(v)) {
    digits = "NaN";
  } else if (std::isinf(v)) {
    digits = v < 0 ? "-inf" : "inf";
  } else {
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    digits.assign(buf, r.ptr);
    if (digits.find('.') == std::string::npos) digits += ".0";
  }
  return fmt::format("floating point `{}`", digits);
}

std::string found_string(std::string_view s) {
  std::string out = "string ";
  text::append_debug_quoted(out, s);
  return out;
}

std::string found_bool(bool v) { return fmt::format("boolean `{}`", v ? "true" : "false"); }

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}

std::string expected_names(std::span<const std::string_view> names) {
  if (names.empty()) return {};
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t k = 0; k < names.size(); ++k) {
    if (k > 0) out += ", ";
    out += '`';
    out += names[k];
    out += '`';
  }
  return out;
}

std::string unknown_variant(std::string_view spelling, std::span<const std::string_view> variants) {
  if (variants.empty()) return fmt::format("unknown variant `{}`, there are no variants", spelling);
  return fmt::format("unknown variant `{}`, expected {}", spelling, expected_names(variants));
}

std::string unknown_field(std::string_view name, std::span<const std::string_view> fields) {
  if (fields.empty()) return fmt::format("unknown field `{}`, there are no fields", name);
  return fmt::format("unknown field `{}`, expected {}", name, expected_names(fields));
}

// ---- positions and errors --------------------------------------------------

Position Reader::position_of(size_t index) const {
  if (index > doc_.size()) index = doc_.size();
  size_t line = 1;
  size_t line_start = 0;
  const char* base = doc_.data();
  const char* p = base;
  const char* end = base + index;
  while (p < end) {
    const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
    if (nl == nullptr) break;
    ++line;
    p = static_cast<const char*>(nl) + 1;
    line_start = static_cast<size_t>(p - base);
  }
  return Position{line, index - line_start};
}

JsonError Reader::make_error(std::string msg, size_t index) const {
  Position p = position_of(index);
  return JsonError{std::move(msg), p.line, p.column};
}

JsonError Reader::peek_error(std::string msg) const {
  size_t index = pos_ + 1;
  if (index > doc_.size()) index = doc_.size();
  return make_error(std::move(msg), index);
}

JsonError Reader::key_error(std::string msg) const { return make_error(std::move(msg), key_end_); }

bool Reader::first_flag() const {
  VELK_ASSERT(depth_ > 0, "element or key requested outside any array or object");
  const size_t bit = depth_ - 1;
  return (first_bits_[bit >> 6] >> (bit & 63)) & 1;
}

void Reader::set_first_flag(bool v) {
  const size_t bit = depth_ - 1;
  const uint64_t mask = uint64_t{1} << (bit & 63);
  if (v) {
    first_bits_[bit >> 6] |= mask;
  } else {
    first_bits_[bit >> 6] &= ~mask;
  }
}

// ---- scanning --------------------------------------------------------------

Kind Reader::peek() {
  skip_ws();
  if (pos_ >= doc_.size()) return Kind::End;
  switch (doc_[pos_]) {
    case 'n':
      return Kind::Null;
    case 't':
    case 'f':
      return Kind::Bool;
    case '"':
      return Kind::String;
    case '[':
      return Kind::Array;
    case '{':
      return Kind::Object;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return Kind::Number;
    default:
      return Kind::Other;
  }
}

bool Reader::at_end() {
  skip_ws();
  return pos_ >= doc_.size();
}

JsonResult<void> Reader::parse_ident(std::string_view rest) {
  for (char want : rest) {
    if (pos_ >= doc_.size()) return std::unexpected(make_error(std::string(kEofValue), pos_));
    const char got = doc_[pos_++];
    if (got != want) return std::unexpected(make_error(std::string(kExpectedIdent), pos_));
  }
  return {};
}

// Validates the number grammar at pos_ ('-' or a digit) and advances past
// the token, collecting what classifying it needs.
JsonResult<void> Reader::scan_number(NumberScan& s) {
  const size_t n = doc_.size();
  if (doc_[pos_] == '-') {
    s.negative = true;
    ++pos_;
  }
  if (pos_ >= n) return std::unexpected(make_error(std::string(kEofValue), pos_));
  const char c0 = doc_[pos_];
  if (c0 == '0') {
    ++pos_;
    // Only one leading zero.
    if (pos_ < n && is_digit(doc_[pos_])) {
      return std::unexpected(peek_error(std::string(kInvalidNumber)));
    }
  } else if (c0 >= '1' && c0 <= '9') {
    while (pos_ < n && is_digit(doc_[pos_])) {
      const uint64_t d = static_cast<uint64_t>(doc_[pos_] - '0');
      if (!s.overflow) {
        if (s.significand > (std::numeric_limits<uint64_t>::max() - d) / 10) {
          s.overflow = true;
        } else {
          s.significand = s.significand * 10 + d;
        }
      }
      ++pos_;
    }
  } else {
    ++pos_;
    return std::unexpected(make_error(std::string(kInvalidNumber), pos_));
  }
  if (pos_ < n && doc_[pos_] == '.') {
    ++pos_;
    if (pos_ >= n) return std::unexpected(peek_error(std::string(kEofValue)));
    if (!is_digit(doc_[pos_])) return std::unexpected(peek_error(std::string(kInvalidNumber)));
    while (pos_ < n && is_digit(doc_[pos_])) ++pos_;
    s.is_float = true;
  }
  if (pos_ < n && (doc_[pos_] == 'e' || doc_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (doc_[pos_] == '+' || doc_[pos_] == '-')) ++pos_;
    if (pos_ >= n) return std::unexpected(make_error(std::string(kEofValue), pos_));
    if (!is_digit(doc_[pos_])) {
      ++pos_;
      return std::unexpected(make_error(std::string(kInvalidNumber), pos_));
    }
    while (pos_ < n && is_digit(doc_[pos_])) ++pos_;
    s.is_float = true;
  }
  return {};
}

JsonResult<void> Reader::skip_number_token() {
  NumberScan s;
  return scan_number(s);
}

JsonResult<Number> Reader::parse_number_token() {
  const size_t start = pos_;
  NumberScan s;
  VELK_TRY(scan_number(s));
  const bool negative = s.negative;
  const uint64_t significand = s.significand;
  if (!s.is_float && !s.overflow) {
    if (!negative) return Number::from_u64(significand);
    if (significand == 0) return Number::from_f64(-0.0);
    constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
    if (significand < kMinMagnitude) return Number::from_i64(-static_cast<int64_t>(significand));
    if (significand == kMinMagnitude) return Number::from_i64(std::numeric_limits<int64_t>::min());
  }
  // Floats, and integers beyond the 64-bit ranges, get the correctly rounded
  // double of the whole token.
  const char* first = doc_.data() + start;
  const char* last = doc_.data() + pos_;
  double value = 0.0;
  auto r = std::from_chars(first, last, value, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow reads as a signed zero. Tell them apart
    // by the decimal exponent of the first significant digit.
    const char* p = first + (negative ? 1 : 0);
    int64_t exp10 = 0;
    bool seen_nonzero = false;
    bool in_fraction = false;
    int64_t leading_fraction_zeros = 0;
    int64_t int_digits = 0;
    for (; p < last && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        in_fraction = true;
        continue;
      }
      if (!in_fraction) {
        if (seen_nonzero || *p != '0') {
          seen_nonzero = true;
          ++int_digits;
        }
      } else if (!seen_nonzero) {
        if (*p == '0') {
          ++leading_fraction_zeros;
        } else {
          seen_nonzero = true;
        }
      }
    }
    int64_t explicit_exp = 0;
    if (p < last) {
      ++p;
      bool exp_negative = false;
      if (*p == '+' || *p == '-') {
        exp_negative = *p == '-';
        ++p;
      }
      for (; p < last; ++p) {
        if (explicit_exp < 100000000) explicit_exp = explicit_exp * 10 + (*p - '0');
      }
      if (exp_negative) explicit_exp = -explicit_exp;
    }
    exp10 = (int_digits > 0 ? int_digits : -leading_fraction_zeros) + explicit_exp;
    if (seen_nonzero && exp10 > 0) {
      return std::unexpected(make_error(std::string(kNumberOutOfRange), pos_));
    }
    value = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != last) {
    return std::unexpected(make_error(std::string(kInvalidNumber), pos_));
  }
  if (std::isinf(value)) return std::unexpected(make_error(std::string(kNumberOutOfRange), pos_));
  return Number::from_f64(value);
}

size_t Reader::plain_run_end(size_t i) {
  const char* p = doc_.data();
  const size_t n = doc_.size();
#if defined(__SSE2__)
  constexpr size_t kLane = 16;
  if (n - i >= kLane) {
    if (wide_scan_ < 0) {
      wide_scan_ = env::per_environment([] { return env::exactly_one(std::string(kJsonBytewiseScanVar)); }) ? 0 : 1;
    }
    if (wide_scan_ == 1) {
      const __m128i quote = _mm_set1_epi8('"');
      const __m128i backslash = _mm_set1_epi8('\\');
      const __m128i space = _mm_set1_epi8(0x20);
      while (n - i >= kLane) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // Signed: bytes from 0x80 on compare below the space, as control bytes do.
        const __m128i stop =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash)), _mm_cmplt_epi8(b, space));
        if (const int mask = _mm_movemask_epi8(stop); mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
        i += kLane;
      }
    }
  }
#endif
  while (i < n && kPlain[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

JsonResult<std::string_view> Reader::parse_string_body() {
  const char* p = doc_.data();
  const size_t n = doc_.size();
  size_t start = pos_;
  size_t i = pos_;
  bool copied = false;
  bool bad_utf8 = false;
  for (;;) {
    i = plain_run_end(i);
    if (i >= n) {
      pos_ = n;
      return std::unexpected(make_error(std::string(kEofString), n));
    }
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '"') {
      std::string_view result;
      if (!copied) {
        result = std::string_view(p + start, i - start);
      } else {
        scratch_.append(p + start, i - start);
        result = scratch_;
      }
      pos_ = i + 1;
      // Reported once the string is complete, so syntax faults come first.
      if (bad_utf8) return std::unexpected(make_error(std::string(kInvalidCodePoint), pos_));
      return result;
    }
    if (c == '\\') {
      if (!copied) {
        scratch_.clear();
        copied = true;
      }
      scratch_.append(p + start, i - start);
      pos_ = i + 1;
      if (pos_ >= n) return std::unexpected(make_error(std::string(kEofString), pos_));
      const char e = p[pos_++];
      switch (e) {
        case '"':
          scratch_.push_back('"');
          break;
        case '\\':
          scratch_.push_back('\\');
          break;
        case '/':
          scratch_.push_back('/');
          break;
        case 'b':
          scratch_.push_back('\b');
          break;
        case 'f':
          scratch_.push_back('\f');
          break;
        case 'n':
          scratch_.push_back('\n');
          break;
        case 'r':
          scratch_.push_back('\r');
          break;
        case 't':
          scratch_.push_back('\t');
          break;
        case 'u': {
          auto hex4 = [&]() -> JsonResult<uint32_t> {
            if (n - pos_ < 4) {
              pos_ = n;
              return std::unexpected(make_error(std::string(kEofString), n));
            }
            uint32_t v = 0;
            bool ok = true;
            for (int k = 0; k < 4; ++k) {
              const int h = hex_value(p[pos_ + k]);
              if (h < 0) ok = false;
              v = (v << 4) | static_cast<uint32_t>(h < 0 ? 0 : h);
            }
            pos_ += 4;
            if (!ok) return std::unexpected(make_error(std::string(kInvalidEscape), pos_));
            return v;
          };
          uint32_t cp = VELK_TRY(hex4());
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return std::unexpected(make_error(std::string(kLoneSurrogate), pos_));
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            for (char want : {'\\', 'u'}) {
              if (pos_ >= n) return std::unexpected(make_error(std::string(kEofString), pos_));
              if (p[pos_++] != want) {
                return std::unexpected(make_error(std::string(kEndOfHexEscape), pos_));
              }
            }
            const uint32_t low = VELK_TRY(hex4());
            if (low < 0xDC00 || low > 0xDFFF) {
              return std::unexpected(make_error(std::string(kLoneSurrogate), pos_));
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          text::append_utf8(scratch_, static_cast<char32_t>(cp));
          break;
        }
        default:
          return std::unexpected(make_error(std::string(kInvalidEscape), pos_));
      }
      i = start = pos_;
      continue;
    }
    if (c < 0x20) {
      pos_ = i + 1;
      return std::unexpected(make_error(std::string(kControlChar), pos_));
    }
    const size_t len =
        utf8_sequence_length(reinterpret_cast<const unsigned char*>(p + i), n - i);
    if (len == 0) {
      bad_utf8 = true;
      ++i;
    } else {
      i += len;
    }
  }
}

// ---- scalars ---------------------------------------------------------------

JsonError Reader::invalid_type_here(std::string_view expected) {
  skip_ws();
  if (pos_ >= doc_.size()) return peek_error(std::string(kEofValue));
  std::string found;
  switch (doc_[pos_]) {
    case 'n': {
      ++pos_;
      if (auto r = parse_ident("ull"); !r) return r.error();
      found = std::string(kFoundNull);
      break;
    }
    case 't': {
      ++pos_;
      if (auto r = parse_ident("rue"); !r) return r.error();
      found = found_bool(true);
      break;
    }
    case 'f': {
      ++pos_;
      if (auto r = parse_ident("alse"); !r) return r.error();
      found = found_bool(false);
      break;
    }
    case '"': {
      ++pos_;
      auto r = parse_string_body();
      if (!r) return r.error();
      found = found_string(*r);
      break;
    }
    case '[':
      found = std::string(kFoundSequence);
      break;
    case '{':
      found = std::string(kFoundMap);
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      auto r = parse_number_token();
      if (!r) return r.error();
      found = r->describe();
      break;
    }
    default:
      return peek_error(std::string(kExpectedValue));
  }
  return error(invalid_type(found, expected));
}

JsonResult<void> Reader::read_null(std::string_view expected) {
  skip_ws();
  if (pos_ >= doc_.size()) return std::unexpected(peek_error(std::string(kEofValue)));
  if (doc_[pos_] != 'n') return std::unexpected(invalid_type_here(expected));
  ++pos_;
  return parse_ident("ull");
}

JsonResult<bool> Reader::try_read_null() {
  skip_ws();
  if (pos_ >= doc_.size() || doc_[pos_] != 'n') return false;
  ++pos_;
  VELK_TRY(parse_ident("ull"));
  return true;
}

JsonResult<bool> Reader::read_bool(std::string_view expected) {
  skip_ws();
  if (pos_ >= doc_.size()) return std::unexpected(peek_error(std::string(kEofValue)));
  const char c = doc_[pos_];
  if (c == 't') {
    ++pos_;
    VELK_TRY(parse_ident("rue"));
    return true;
  }
  if (c == 'f') {
    ++pos_;
    VELK_TRY(parse_ident("alse"));
    return false;
  }
  return std::unexpected(invalid_type_here(expected));
}

JsonResult<Number> Reader::read_number(std::string_view expected) {
  skip_ws();
  if (pos_ >= doc_.size()) return std::unexpected(peek_error(std::string(kEofValue)));
  const char c = doc_[pos_];
  if (c == '-' || is_digit(c)) return parse_number_token();
  return std::unexpected(invalid_type_here(expected));
}

JsonResult<std::string_view> Reader::read_str(std::string_view expected) {
  skip_ws();
  if (pos_ >= doc_.size()) return std::unexpected(peek_error(std::string(kEofValue)));
  if (doc_[pos_] != '"') return std::unexpected(invalid_type_here(expected));
  ++pos_;
  return parse_string_body();
}

JsonResult<std::string> Reader::read_string(std::string_view expected) {
  std::string_view s = VELK_TRY(read_str(expected));
  return std::string(s);
}

namespace {

template <class T>
JsonResult<T> narrow_unsigned(Reader& r, const Number& n, std::string_view name) {
  switch (n.type) {
    case Number::Type::U64:
      if (n.u > std::numeric_limits<T>::max()) {
        return std::unexpected(r.error(invalid_value(found_integer(n.u), name)));
      }
      return static_cast<T>(n.u);
    case Number::Type::I64:
      return std::unexpected(r.error(invalid_value(found_integer(n.i), name)));
    case Number::Type::F64:
      break;
  }
  return std::unexpected(r.error(invalid_type(found_float(n.f), name)));
}

template <class T>
JsonResult<T> narrow_signed(Reader& r, const Number& n, std::string_view name) {
  switch (n.type) {
    case Number::Type::U64:
      if (n.u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected(r.error(invalid_value(found_integer(n.u), name)));
      }
      return static_cast<T>(n.u);
    case Number::Type::I64:
      if (n.i < std::numeric_limits<T>::min()) {
        return std::unexpected(r.error(invalid_value(found_integer(n.i), name)));
      }
      return static_cast<T>(n.i);
    case Number::Type::F64:
      break;
  }
  return std::unexpected(r.error(invalid_type(found_float(n.f), name)));
}

}  // namespace

JsonResult<uint64_t> Reader::read_u64() {
  Number n = VELK_TRY(read_number("u64"));
  return narrow_unsigned<uint64_t>(*this, n, "u64");
}

JsonResult<uint32_t> Reader::read_u32() {
  Number n = VELK_TRY(read_number("u32"));
  return narrow_unsigned<uint32_t>(*this, n, "u32");
}

JsonResult<uint16_t> Reader::read_u16() {
  Number n = VELK_TRY(read_number("u16"));
  return narrow_unsigned<uint16_t>(*this, n, "u16");
}

JsonResult<uint8_t> Reader::read_u8() {
  Number n = VELK_TRY(read_number("u8"));
  return narrow_unsigned<uint8_t>(*this, n, "u8");
}

JsonResult<int64_t> Reader::read_i64() {
  Number n = VELK_TRY(read_number("i64"));
  return narrow_signed<int64_t>(*this, n, "i64");
}

JsonResult<int32_t> Reader::read_i32() {
  Number n = VELK_TRY(read_number("i32"));
  return narrow_signed<int32_t>(*this, n, "i32");
}

JsonResult<double> Reader::read_f64() {
  Number n = VELK_TRY(read_number("f64"));
  return n.as_f64();
}

JsonResult<float> Reader::read_f32() {
  Number n = VELK_TRY(read_number("f32"));
  return static_cast<float>(n.as_f64());
}

// ---- containers ------------------------------------------------------------

JsonResult<void> Reader::enter() {
  if (depth_ >= kMaxDepth) {
    return std::unexpected(peek_error(std::string(kRecursionLimitExceeded)));
  }
  ++pos_;
  ++depth_;
  set_first_flag(true);
  return {};
}

JsonResult<void> Reader::begin_array(std::string_view expected) {
  skip_ws();
  if (pos_ >= doc_.size()) return std::unexpected(peek_error(std::string(kEofValue)));
  if (doc_[pos_] != '[') return std::unexpected(invalid_type_here(expected));
  return enter();
}

JsonResult<bool> Reader::next_element() {
  skip_ws();
  if (pos_ >= doc_.size()) return std::unexpected(peek_error(std::string(kEofList)));
  const char c = doc_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (first_flag()) {
    set_first_flag(false);
    return true;
  }
  if (c == ',') {
    ++pos_;
    skip_ws();
    if (pos_ >= doc_.size()) return std::unexpected(peek_error(std::string(kEofValue)));
    if (doc_[pos_] == ']') return std::unexpected(peek_error(std::string(kTrailingComma)));
    return true;
  }
  return std::unexpected(peek_error(std::string(kExpectedListCommaOrEnd)));
}

JsonResult<void> Reader::end_array() {
  skip_ws();
  if (pos_ >= doc_.size()) return std::unexpected(peek_error(std::string(kEofList)));
  const char c = doc_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    return {};
  }
  if (c == ',') {
    ++pos_;
    skip_ws();
    if (pos_ < doc_.size() && doc_[pos_] == ']') {
      return std::unexpected(peek_error(std::string(kTrailingComma)));
    }
  }
  return std::unexpected(peek_error(std::string(kTrailingCharacters)));
}

JsonResult<void> Reader::begin_object(std::string_view expected) {
  skip_ws();
  if (pos_ >= doc_.size()) return std::unexpected(peek_error(std::string(kEofValue)));
  if (doc_[pos_] != '{') return std::unexpected(invalid_type_here(expected));
  return enter();
}

JsonResult<bool> Reader::has_next_key() {
  skip_ws();
  if (pos_ >= doc_.size()) return std::unexpected(peek_error(std::string(kEofObject)));
  char c = doc_[pos_];
  if (c == '}') {
    ++pos_;
    --depth_;
    return false;
  }
  if (first_flag()) {
    set_first_flag(false);
  } else if (c == ',') {
    ++pos_;
    skip_ws();
    if (pos_ >= doc_.size()) return std::unexpected(peek_error(std::string(kEofValue)));
    c = doc_[pos_];
    if (c == '}') return std::unexpected(peek_error(std::string(kTrailingComma)));
  } else {
    return std::unexpected(peek_error(std::string(kExpectedObjectCommaOrEnd)));
  }
  if (c != '"') return std::unexpected(peek_error(std::string(kKeyMustBeString)));
  return true;
}

JsonResult<std::optional<std::string_view>> Reader::read_key() {
  if (!VELK_TRY(has_next_key())) return std::nullopt;
  ++pos_;
  std::string_view key = VELK_TRY(parse_string_body());
  skip_ws();
  key_end_ = pos_;
  return key;
}

JsonResult<void> Reader::expect_colon() {
  skip_ws();
  if (pos_ >= doc_.size()) return std::unexpected(peek_error(std::string(kEofObject)));
  if (doc_[pos_] != ':') return std::unexpected(peek_error(std::string(kExpectedColon)));
  ++pos_;
  return {};
}

JsonResult<std::optional<std::string_view>> Reader::next_key() {
  std::optional<std::string_view> key = VELK_TRY(read_key());
  if (key) VELK_TRY(expect_colon());
  return key;
}

JsonResult<void> Reader::end_object() {
  skip_ws();
  if (pos_ >= doc_.size()) return std::unexpected(peek_error(std::string(kEofObject)));
  const char c = doc_[pos_];
  if (c == '}') {
    ++pos_;
    --depth_;
    return {};
  }
  if (c == ',') {
    ++pos_;
    skip_ws();
    if (pos_ < doc_.size() && doc_[pos_] == '}') {
      return std::unexpected(peek_error(std::string(kTrailingComma)));
    }
  }
  return std::unexpected(peek_error(std::string(kTrailingCharacters)));
}

JsonResult<void> Reader::skip_value() {
  skip_ws();
  if (pos_ >= doc_.size()) return std::unexpected(peek_error(std::string(kEofValue)));
  switch (doc_[pos_]) {
    case 'n':
      ++pos_;
      return parse_ident("ull");
    case 't':
      ++pos_;
      return parse_ident("rue");
    case 'f':
      ++pos_;
      return parse_ident("alse");
    case '"': {
      ++pos_;
      VELK_TRY(parse_string_body());
      return {};
    }
    case '[':
      VELK_TRY(enter());
      while (VELK_TRY(next_element())) VELK_TRY(skip_value());
      return {};
    case '{':
      VELK_TRY(enter());
      while (VELK_TRY(next_key())) VELK_TRY(skip_value());
      return {};
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return skip_number_token();
    default:
      return std::unexpected(peek_error(std::string(kExpectedValue)));
  }
}

JsonResult<size_t> Reader::read_unit_variant(std::span<const std::string_view> variants) {
  auto lookup = [&](std::string_view s) -> JsonResult<size_t> {
    for (size_t k = 0; k < variants.size(); ++k) {
      if (variants[k] == s) return k;
    }
    return std::unexpected(error(unknown_variant(s, variants)));
  };
  skip_ws();
  if (pos_ >= doc_.size()) return std::unexpected(peek_error(std::string(kEofValue)));
  const char c = doc_[pos_];
  if (c == '"') {
    ++pos_;
    std::string_view s = VELK_TRY(parse_string_body());
    return lookup(s);
  }
  if (c != '{') return std::unexpected(peek_error(std::string(kExpectedValue)));
  VELK_TRY(enter());
  skip_ws();
  if (pos_ >= doc_.size()) return std::unexpected(peek_error(std::string(kEofValue)));
  if (doc_[pos_] != '"') return std::unexpected(invalid_type_here("variant identifier"));
  ++pos_;
  std::string_view s = VELK_TRY(parse_string_body());
  const size_t index = VELK_TRY(lookup(s));
  VELK_TRY(expect_colon());
  VELK_TRY(read_null("unit"));
  skip_ws();
  if (pos_ >= doc_.size()) return std::unexpected(error(std::string(kEofObject)));
  if (doc_[pos_] != '}') return std::unexpected(error(std::string(kExpectedValue)));
  ++pos_;
  --depth_;
  return index;
}

JsonResult<void> Reader::finish() {
  skip_ws();
  if (pos_ < doc_.size()) return std::unexpected(peek_error(std::string(kTrailingCharacters)));
  return {};
}

}  // namespace velk::json
