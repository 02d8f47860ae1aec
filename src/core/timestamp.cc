#include "core/timestamp.h"

#include <chrono>

#include <fmt/format.h>

#include "core/result.h"

namespace velk::timestamp {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr uint32_t kNanosPerSecond = 1'000'000'000u;

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Reads the text left to right; every failure names the first problem met.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  std::expected<Timestamp, ParseError> run() {
    // Year: exactly four digits, or a sign and four or more digits.
    bool negative = false;
    bool signed_year = false;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) {
      negative = s_[pos_] == '-';
      signed_year = true;
      ++pos_;
    }
    int64_t year = 0;
    size_t digits = 0;
    while (pos_ < s_.size() && is_digit(s_[pos_]) && (signed_year || digits < 4)) {
      if (year > kMaxYear * 10) {
        year_overflow_ = true;
      } else {
        year = year * 10 + (s_[pos_] - '0');
      }
      ++pos_;
      ++digits;
    }
    if (digits < 4) return fail_at_digit();
    if (negative) year = -year;

    VELK_TRY(expect('-'));
    const int64_t month = VELK_TRY(two_digits());
    VELK_TRY(expect('-'));
    const int64_t day = VELK_TRY(two_digits());
    if (pos_ >= s_.size()) return err(ParseError::Kind::TooShort);
    const char sep = s_[pos_];
    if (sep != 'T' && sep != 't' && sep != ' ') return err(ParseError::Kind::Invalid);
    ++pos_;
    const int64_t hour = VELK_TRY(two_digits());
    VELK_TRY(expect(':'));
    const int64_t minute = VELK_TRY(two_digits());
    VELK_TRY(expect(':'));
    const int64_t second = VELK_TRY(two_digits());

    uint32_t nanos = 0;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      size_t n = 0;
      while (pos_ < s_.size() && is_digit(s_[pos_])) {
        if (n < 9) nanos = nanos * 10 + static_cast<uint32_t>(s_[pos_] - '0');
        ++pos_;
        ++n;
      }
      if (n == 0) return fail_at_digit();
      for (; n < 9; ++n) nanos *= 10;
    }

    // Offset from UTC, in seconds east.
    if (pos_ >= s_.size()) return err(ParseError::Kind::TooShort);
    int64_t offset = 0;
    const char z = s_[pos_];
    if (z == 'Z' || z == 'z') {
      ++pos_;
    } else if (z == '+' || z == '-') {
      ++pos_;
      const int64_t oh = VELK_TRY(two_digits());
      VELK_TRY(expect(':'));
      const int64_t om = VELK_TRY(two_digits());
      if (oh > 23 || om > 59) return err(ParseError::Kind::OutOfRange);
      offset = (oh * 60 + om) * 60;
      if (z == '-') offset = -offset;
    } else {
      return err(ParseError::Kind::Invalid);
    }
    if (pos_ != s_.size()) return err(ParseError::Kind::TooLong);

    // Fields that no calendar or clock can hold are out of range; a day the
    // given month does not have matches no date.
    if (year_overflow_ || year < kMinYear || year > kMaxYear) return err(ParseError::Kind::OutOfRange);
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
      return err(ParseError::Kind::OutOfRange);
    }
    if (day > static_cast<int64_t>(days_in_month(year, static_cast<unsigned>(month)))) {
      return err(ParseError::Kind::Impossible);
    }

    const int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    int64_t secs = days * kSecondsPerDay + hour * 3600 + minute * 60 + (second == 60 ? 59 : second) - offset;
    if (second == 60) nanos += kNanosPerSecond;
    const int64_t lo = days_from_civil(kMinYear, 1, 1) * kSecondsPerDay;
    const int64_t hi = days_from_civil(kMaxYear + 1, 1, 1) * kSecondsPerDay;
    if (secs < lo || secs >= hi) return err(ParseError::Kind::OutOfRange);
    return Timestamp{secs, nanos};
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  std::unexpected<ParseError> err(ParseError::Kind k) const { return std::unexpected(ParseError{k}); }

  std::unexpected<ParseError> fail_at_digit() const {
    return err(pos_ >= s_.size() ? ParseError::Kind::TooShort : ParseError::Kind::Invalid);
  }

  std::expected<int, ParseError> expect(char c) {
    if (pos_ >= s_.size()) return err(ParseError::Kind::TooShort);
    if (s_[pos_] != c) return err(ParseError::Kind::Invalid);
    ++pos_;
    return 0;
  }

  std::expected<int64_t, ParseError> two_digits() {
    int64_t v = 0;
    for (int i = 0; i < 2; ++i) {
      if (pos_ >= s_.size() || !is_digit(s_[pos_])) return fail_at_digit();
      v = v * 10 + (s_[pos_] - '0');
      ++pos_;
    }
    return v;
  }

  std::string_view s_;
  size_t pos_ = 0;
  bool year_overflow_ = false;
};

}  // namespace

std::string_view ParseError::message() const {
  switch (kind) {
    case Kind::OutOfRange:
      return "input is out of range";
    case Kind::Impossible:
      return "no possible date and time matching input";
    case Kind::NotEnough:
      return "input is not enough for unique date and time";
    case Kind::Invalid:
      return "input contains invalid characters";
    case Kind::TooShort:
      return "premature end of input";
    case Kind::TooLong:
      return "trailing input";
    case Kind::BadFormat:
      return "bad or unsupported format string";
  }
  return {};
}

bool is_leap_year(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t year, unsigned month) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[(month - 1) % 12];
}

// Howard Hinnant's era-based algorithms, valid over the whole proleptic
// Gregorian calendar.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t mp = (m + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t y = yoe + era * 400 + (m <= 2);
  return CivilDate{y, m, d};
}

Timestamp now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const int64_t secs = floor_div(ns, kNanosPerSecond);
  return Timestamp{secs, static_cast<uint32_t>(ns - secs * kNanosPerSecond)};
}

Timestamp from_unix_micros(int64_t micros) {
  const int64_t secs = floor_div(micros, 1'000'000);
  int64_t rem = micros % 1'000'000;  // secs * 1'000'000 can overflow near INT64_MIN
  if (rem < 0) rem += 1'000'000;
  return Timestamp{secs, static_cast<uint32_t>(rem * 1000)};
}

int64_t to_unix_micros(Timestamp t) { return t.seconds * 1'000'000 + t.nanos / 1000; }

void append_rfc3339(std::string& out, Timestamp t) {
  const int64_t days = floor_div(t.seconds, kSecondsPerDay);
  const int64_t sod = t.seconds - days * kSecondsPerDay;
  const CivilDate date = civil_from_days(days);
  const int64_t hour = sod / 3600;
  const int64_t minute = sod / 60 % 60;
  int64_t second = sod % 60;
  uint32_t nanos = t.nanos;
  VELK_ASSERT(nanos < 2 * kNanosPerSecond, "timestamp nanoseconds past a leap second");
  if (nanos >= kNanosPerSecond) {
    // Second 60 when at second 59; elsewhere the extra second only carries.
    second += 1;
    nanos -= kNanosPerSecond;
  }
  if (date.year >= 0 && date.year <= 9999) {
    fmt::format_to(std::back_inserter(out), "{:04}", date.year);
  } else {
    fmt::format_to(std::back_inserter(out), "{}{:04}", date.year < 0 ? '-' : '+',
                   date.year < 0 ? -date.year : date.year);
  }
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day, hour, minute,
                 second);
  if (nanos == 0) {
  } else if (nanos % 1'000'000 == 0) {
    fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1'000'000);
  } else if (nanos % 1000 == 0) {
    fmt::format_to(std::back_inserter(out), ".{:06}", nanos / 1000);
  } else {
    fmt::format_to(std::back_inserter(out), ".{:09}", nanos);
  }
  out += 'Z';
}

std::string format_rfc3339(Timestamp t) {
  std::string out;
  append_rfc3339(out, t);
  return out;
}

std::expected<Timestamp, ParseError> parse_rfc3339(std::string_view text) { return Parser(text).run(); }

}  // namespace velk::timestamp
