#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json_error.h"

namespace velk::json {

template <class T>
using JsonResult = std::expected<T, JsonError>;

// Most arrays and objects one document may hold open at once, the outermost
// included.
inline constexpr size_t kMaxDepth = 127;

// The kind of the next value, judged from its first byte. `End` means the
// input is exhausted; `Other` is a byte that cannot start a value.
enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object, End, Other };

// A number token, classified exactly once: integer tokens within the 64-bit
// ranges stay exact (non-negative as U64, negative as I64); a token with a
// point or an exponent, an integer beyond both ranges and "-0" are F64.
struct Number {
  enum class Type : uint8_t { U64, I64, F64 };
  Type type = Type::U64;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0.0;

  static Number from_u64(uint64_t v) { return Number{Type::U64, v, 0, 0.0}; }
  static Number from_i64(int64_t v) { return Number{Type::I64, 0, v, 0.0}; }
  static Number from_f64(double v) { return Number{Type::F64, 0, 0, v}; }

  bool is_integer() const { return type != Type::F64; }
  // The value as a double (integers by conversion).
  double as_f64() const;
  // "integer `5`", "integer `-1`" or "floating point `1.5`".
  std::string describe() const;
};

struct Position {
  size_t line = 1;
  size_t column = 0;
  bool operator==(const Position&) const = default;
};

// ---- message texts -------------------------------------------------------

// Descriptions of a value that was met, for invalid_type / invalid_value.
std::string found_integer(uint64_t v);  // integer `5`
std::string found_integer(int64_t v);   // integer `-1`
std::string found_float(double v);      // floating point `1.5`
std::string found_string(std::string_view s);  // string "x" (debug-quoted)
std::string found_bool(bool v);         // boolean `true`
inline constexpr std::string_view kFoundNull = "null";
inline constexpr std::string_view kFoundSequence = "sequence";
inline constexpr std::string_view kFoundMap = "map";

// "invalid type: {found}, expected {expected}"
std::string invalid_type(std::string_view found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
std::string invalid_value(std::string_view found, std::string_view expected);
// "invalid length {n}, expected {expected}"
std::string invalid_length(size_t n, std::string_view expected);
// "missing field `{name}`"
std::string missing_field(std::string_view name);
// "duplicate field `{name}`"
std::string duplicate_field(std::string_view name);
// The list of accepted names: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);
// "unknown variant `{spelling}`, expected {expected_names(list)}";
// an empty list gives "there are no variants".
std::string unknown_variant(std::string_view spelling, std::span<const std::string_view> variants);
// "unknown field `{name}`, expected {expected_names(list)}";
// an empty list gives "there are no fields".
std::string unknown_field(std::string_view name, std::span<const std::string_view> fields);
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kRecursionLimitExceeded = "recursion limit exceeded";

// ---- reader --------------------------------------------------------------

// A pull reader over one whole JSON document. It borrows the bytes.
//
// Every error carries the line (1-based) and column (bytes from the start of
// the line) where reading stopped: for a byte that was looked at but not
// taken, the column of that byte; for an error raised after a token was
// consumed, the column of the token's last byte.
//
// String views returned by read_str / next_key / read_key point into the
// document or into the reader's scratch buffer; they stay valid until the
// next call on the reader.
// Scans strings a byte at a time, as before they were scanned sixteen
// bytes at once.
inline constexpr const char* kJsonBytewiseScanVar = "VELKDB_JSON_BYTEWISE_SCAN";

class Reader {
 public:
  explicit Reader(std::string_view doc) : doc_(doc) {}

  // Skips whitespace (space, tab, LF, CR) and classifies the next byte.
  Kind peek();
  // Skips whitespace; true when the input is exhausted.
  bool at_end();

  // Scalars. Each skips leading whitespace. A value of another kind fails
  // with an invalid-type error whose expectation is given (or the default
  // shown); the offending scalar is consumed first, as the position shows.
  JsonResult<void> read_null(std::string_view expected = "null");
  JsonResult<bool> read_bool(std::string_view expected = "a boolean");
  JsonResult<Number> read_number(std::string_view expected = "a number");
  // Escapes decoded; borrowed view (see above).
  JsonResult<std::string_view> read_str(std::string_view expected = "a string");
  JsonResult<std::string> read_string(std::string_view expected = "a string");
  // If the next value is null, consumes it and returns true; otherwise
  // consumes nothing and returns false.
  JsonResult<bool> try_read_null();

  // Numbers of a given width, with the serde-style expectation texts
  // ("u64", "u32", "u16", "u8", "i64", "i32", "f64", "f32"): a float token
  // is an invalid type, an integer outside the width an invalid value.
  JsonResult<uint64_t> read_u64();
  JsonResult<uint32_t> read_u32();
  JsonResult<uint16_t> read_u16();
  JsonResult<uint8_t> read_u8();
  JsonResult<int64_t> read_i64();
  JsonResult<int32_t> read_i32();
  // Any number; integers by conversion.
  JsonResult<double> read_f64();
  // Any number, taken as a double and narrowed to the nearest float.
  JsonResult<float> read_f32();

  // Arrays. begin_array fails with an invalid type (expectation given) when
  // the next value is no array, and with "recursion limit exceeded" when it
  // would open more than kMaxDepth containers.
  JsonResult<void> begin_array(std::string_view expected = "a sequence");
  // True when an element follows (the separating comma is consumed); false
  // when the array closed (the bracket is consumed).
  JsonResult<bool> next_element();
  // Requires the array to close now (after the elements a caller wanted):
  // a further element fails with "trailing characters".
  JsonResult<void> end_array();

  // Objects, likewise.
  JsonResult<void> begin_object(std::string_view expected = "a map");
  // The next member's key (escapes decoded, borrowed view) with its colon
  // consumed, or nullopt when the object closed (the brace is consumed).
  JsonResult<std::optional<std::string_view>> next_key();
  // As next_key, but stops before the colon; call expect_colon next.
  JsonResult<std::optional<std::string_view>> read_key();
  JsonResult<void> expect_colon();
  // Requires the object to close now: another member fails with
  // "trailing characters", a comma before the brace with "trailing comma".
  JsonResult<void> end_object();

  // An error about the key just returned by next_key / read_key (a
  // duplicate, an unknown name), placed after the key and the whitespace
  // that follows it, before the colon.
  JsonError key_error(std::string msg) const;

  // Consumes one well-formed value of any kind (nesting limit honoured).
  JsonResult<void> skip_value();

  // The invalid-type error for the next value: describes it (consuming a
  // scalar, so the position follows it) against `expected`. A malformed
  // token yields its syntax error instead.
  JsonError invalid_type_here(std::string_view expected);

  // Reads an enumeration without data: the spelling as a string, or an
  // object with one member whose key is the spelling and whose value is
  // null. Returns the index into `variants`; an unknown spelling fails with
  // unknown_variant placed after the string.
  JsonResult<size_t> read_unit_variant(std::span<const std::string_view> variants);
  JsonResult<size_t> read_unit_variant(std::initializer_list<std::string_view> variants) {
    return read_unit_variant(std::span<const std::string_view>(variants.begin(), variants.size()));
  }

  // Only whitespace may follow the document, else "trailing characters".
  JsonResult<void> finish();

  // Where reading stands (after the last consumed byte).
  Position position() const { return position_of(pos_); }
  size_t offset() const { return pos_; }
  size_t depth() const { return depth_; }
  std::string_view document() const { return doc_; }

  // An error at the current position with any message.
  JsonError error(std::string msg) const { return make_error(std::move(msg), pos_); }
  JsonError error_at(std::string msg, Position p) const {
    return JsonError{std::move(msg), p.line, p.column};
  }

 private:
  Position position_of(size_t index) const;
  JsonError make_error(std::string msg, size_t index) const;
  // Error at the byte being looked at (index + 1, capped at the end).
  JsonError peek_error(std::string msg) const;

  void skip_ws() {
    while (pos_ < doc_.size()) {
      char c = doc_[pos_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++pos_;
      } else {
        break;
      }
    }
  }

  JsonResult<void> parse_ident(std::string_view rest);
  struct NumberScan {
    bool negative = false;
    bool is_float = false;
    bool overflow = false;
    uint64_t significand = 0;
  };
  JsonResult<void> scan_number(NumberScan& s);
  JsonResult<Number> parse_number_token();
  JsonResult<void> skip_number_token();
  JsonResult<std::string_view> parse_string_body();
  JsonResult<void> enter();
  JsonResult<bool> has_next_key();

  // Where the plain run of a string from `i` ends (the first quote,
  // backslash, control or non-ASCII byte), or the document's end.
  size_t plain_run_end(size_t i);

  std::string_view doc_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  // Whether strings are scanned sixteen bytes at a time; read from the
  // environment at the first string long enough to matter.
  int8_t wide_scan_ = -1;
  // Set by next_key / read_key: where a key error is placed.
  size_t key_end_ = 0;
  // Per open container: whether its first member/element is still to come.
  // Bit i is the container at depth i + 1.
  uint64_t first_bits_[2] = {0, 0};
  std::string scratch_;

  bool first_flag() const;
  void set_first_flag(bool v);
};

}  // namespace velk::json
