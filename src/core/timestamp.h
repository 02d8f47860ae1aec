#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velk::timestamp {

// A UTC instant. Leap seconds are not counted in `seconds`; an instant inside
// a leap second (written as second 60) has `seconds` at second 59 of that
// minute and `nanos` in [1e9, 2e9). Ordering is the instants' order.
struct Timestamp {
  int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  uint32_t nanos = 0;   // < 1e9, or < 2e9 during a leap second

  auto operator<=>(const Timestamp&) const = default;
  bool operator==(const Timestamp&) const = default;

  bool is_leap_second() const { return nanos >= 1'000'000'000u; }
};

// Range accepted by the parser and checked by `from_unix_*`: years
// -262143 to 262142, like the widest calendar the stored records use.
inline constexpr int64_t kMinYear = -262143;
inline constexpr int64_t kMaxYear = 262142;

// The current time of day from the system clock.
Timestamp now();

Timestamp from_unix_micros(int64_t micros);
// Microseconds since the epoch. Inside a leap second the extra second spills
// into the next one (second 60 reads like second 0 of the next minute).
int64_t to_unix_micros(Timestamp t);

// RFC 3339 in UTC: YYYY-MM-DDTHH:MM:SS, then no fraction when the nanoseconds
// are 0, 3 digits for whole milliseconds, 6 for whole microseconds, else 9,
// then "Z". Years outside 0..9999 carry a sign and at least four digits.
std::string format_rfc3339(Timestamp t);
void append_rfc3339(std::string& out, Timestamp t);

struct ParseError {
  enum class Kind { OutOfRange, Impossible, NotEnough, Invalid, TooShort, TooLong, BadFormat };
  Kind kind;

  // "input is out of range", "no possible date and time matching input",
  // "input is not enough for unique date and time", "input contains invalid
  // characters", "premature end of input", "trailing input", "bad or
  // unsupported format string".
  std::string_view message() const;
  bool operator==(const ParseError&) const = default;
};

// RFC 3339 date-time with any UTC offset ("Z", "z", "+HH:MM", "-HH:MM"),
// converted to UTC. Separator "T", "t" or " "; any number of fraction digits
// (beyond nine they are ignored); second 60 is a leap second. Years may also
// be given with a sign and four or more digits, as the formatter writes them.
std::expected<Timestamp, ParseError> parse_rfc3339(std::string_view text);

// Proleptic Gregorian calendar helpers (days since 1970-01-01).
struct CivilDate {
  int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  bool operator==(const CivilDate&) const = default;
};
bool is_leap_year(int64_t year);
unsigned days_in_month(int64_t year, unsigned month);
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);
CivilDate civil_from_days(int64_t days);

}  // namespace velk::timestamp
