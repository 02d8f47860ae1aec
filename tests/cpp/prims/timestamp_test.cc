#include <gtest/gtest.h>

#include <string>

#include "core/timestamp.h"

namespace velk {
namespace {

using timestamp::ParseError;
using timestamp::Timestamp;

constexpr int64_t k2024_05_06 = 1714953600;  // 2024-05-06T00:00:00Z

TEST(Timestamp, FormatsFractionByResolution) {
  const std::pair<uint32_t, std::string> cases[] = {
      {0, "2024-05-06T05:08:09Z"},
      {120000000, "2024-05-06T05:08:09.120Z"},
      {1500000, "2024-05-06T05:08:09.001500Z"},
      {123456789, "2024-05-06T05:08:09.123456789Z"},
      {1000, "2024-05-06T05:08:09.000001Z"},
      {1, "2024-05-06T05:08:09.000000001Z"},
      {999000000, "2024-05-06T05:08:09.999Z"},
  };
  const int64_t secs = k2024_05_06 + 5 * 3600 + 8 * 60 + 9;
  for (const auto& [nanos, text] : cases) {
    EXPECT_EQ(timestamp::format_rfc3339({secs, nanos}), text);
    auto back = timestamp::parse_rfc3339(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, (Timestamp{secs, nanos})) << text;
  }
}

TEST(Timestamp, FormatsYearsAndLeapSecond) {
  using timestamp::days_from_civil;
  const std::pair<Timestamp, std::string> cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z"},
      {{-1, 500000000}, "1969-12-31T23:59:59.500Z"},
      {{days_from_civil(0, 1, 1) * 86400, 0}, "0000-01-01T00:00:00Z"},
      {{days_from_civil(9999, 12, 31) * 86400 + 86399, 0}, "9999-12-31T23:59:59Z"},
      {{days_from_civil(10000, 1, 1) * 86400, 0}, "+10000-01-01T00:00:00Z"},
      {{days_from_civil(-1, 6, 1) * 86400, 0}, "-0001-06-01T00:00:00Z"},
      {{days_from_civil(-12345, 6, 1) * 86400, 0}, "-12345-06-01T00:00:00Z"},
      // a leap second: second 59 of the minute with nanos past one second
      {{days_from_civil(2016, 12, 31) * 86400 + 86399, 1000000000}, "2016-12-31T23:59:60Z"},
      {{days_from_civil(2016, 12, 31) * 86400 + 86399, 1250000000}, "2016-12-31T23:59:60.250Z"},
  };
  for (const auto& [t, text] : cases) {
    EXPECT_EQ(timestamp::format_rfc3339(t), text);
    auto back = timestamp::parse_rfc3339(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message();
    EXPECT_EQ(*back, t) << text;
  }
}

TEST(Timestamp, ParsesOffsetsAndSpellings) {
  const std::pair<std::string, std::string> cases[] = {
      {"2024-05-06T07:08:09+02:00", "2024-05-06T05:08:09Z"},
      {"2024-05-06T07:08:09-00:00", "2024-05-06T07:08:09Z"},
      {"2024-05-06t07:08:09z", "2024-05-06T07:08:09Z"},
      {"2024-05-06 07:08:09Z", "2024-05-06T07:08:09Z"},
      {"2024-05-06T01:30:00+05:45", "2024-05-05T19:45:00Z"},
      {"2024-12-31T22:00:00-03:30", "2025-01-01T01:30:00Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2024-05-06T07:08:09.1Z", "2024-05-06T07:08:09.100Z"},
      // digits past the ninth are cut off
      {"2024-05-06T07:08:09.1234567899Z", "2024-05-06T07:08:09.123456789Z"},
      {"2016-12-31T23:59:60.5Z", "2016-12-31T23:59:60.500Z"},
      {"2017-01-01T00:59:60+01:00", "2016-12-31T23:59:60Z"},
      {"+2024-05-06T07:08:09Z", "2024-05-06T07:08:09Z"},
      {"-0001-01-01T00:00:00Z", "-0001-01-01T00:00:00Z"},
  };
  for (const auto& [in, out] : cases) {
    auto t = timestamp::parse_rfc3339(in);
    ASSERT_TRUE(t) << in << ": " << t.error().message();
    EXPECT_EQ(timestamp::format_rfc3339(*t), out) << in;
  }
}

TEST(Timestamp, ParseErrorReasons) {
  const std::string out_of_range = "input is out of range";
  const std::string impossible = "no possible date and time matching input";
  const std::string invalid = "input contains invalid characters";
  const std::string short_ = "premature end of input";
  const std::string trailing = "trailing input";
  const std::pair<std::string, std::string> cases[] = {
      {"2024-13-01T00:00:00Z", out_of_range},
      {"2024-00-01T00:00:00Z", out_of_range},
      {"2024-01-32T00:00:00Z", out_of_range},
      {"2024-01-00T00:00:00Z", out_of_range},
      {"2024-01-01T24:00:00Z", out_of_range},
      {"2024-01-01T00:60:00Z", out_of_range},
      {"2024-01-01T00:00:61Z", out_of_range},
      {"2024-01-01T00:00:00+24:00", out_of_range},
      {"+262143-01-01T00:00:00Z", out_of_range},
      {"+99999999999999999999-01-01T00:00:00Z", out_of_range},
      // in range locally, pushed past the last year by the offset
      {"+262142-12-31T23:59:59-01:00", out_of_range},
      {"2024-02-30T00:00:00Z", impossible},
      {"2023-02-29T00:00:00Z", impossible},
      {"2024-04-31T00:00:00Z", impossible},
      {"", short_},
      {"2024", short_},
      {"2024-05-06", short_},
      {"2024-05-06T07:08", short_},
      {"2024-05-06T07:08:09", short_},
      {"2024-05-06T07:08:09.", short_},
      {"2024-05-06T07:08:09+02", short_},
      {"2024-05-06T07:08:09Z ", trailing},
      {"2024-05-06T07:08:09Zx", trailing},
      {"2024-05-06T07:08:09+02:00:00", trailing},
      {"2024-O5-06T07:08:09Z", invalid},
      {"2024-05-06X07:08:09Z", invalid},
      {"2024-05-06T07:08:09.xZ", invalid},
      {"2024-05-06T07:08:09", short_},
      {"2024-05-06T07:08:09UTC", invalid},
      {"2024-5-06T07:08:09Z", invalid},
      {"24-05-06T07:08:09Z", invalid},
      {" 2024-05-06T07:08:09Z", invalid},
      {"20245-05-06T07:08:09Z", invalid},
  };
  for (const auto& [in, reason] : cases) {
    auto t = timestamp::parse_rfc3339(in);
    ASSERT_FALSE(t) << in;
    EXPECT_EQ(t.error().message(), reason) << in;
  }
}

TEST(Timestamp, ReasonTextsForEveryKind) {
  using K = ParseError::Kind;
  EXPECT_EQ(ParseError{K::NotEnough}.message(), "input is not enough for unique date and time");
  EXPECT_EQ(ParseError{K::BadFormat}.message(), "bad or unsupported format string");
}

TEST(Timestamp, CivilDaysRoundTripAndKnownDays) {
  using timestamp::civil_from_days;
  using timestamp::days_from_civil;
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(0, 3, 1), -719468);
  EXPECT_EQ(k2024_05_06 / 86400, days_from_civil(2024, 5, 6));
  // Every day over several 400-year cycles, both sides of the epoch and of year 0.
  timestamp::CivilDate prev = civil_from_days(-800000);
  for (int64_t d = -800000 + 1; d <= 800000; ++d) {
    const auto c = civil_from_days(d);
    ASSERT_EQ(days_from_civil(c.year, c.month, c.day), d);
    const bool next_day = c.day == prev.day + 1 && c.month == prev.month && c.year == prev.year;
    const bool next_month = c.day == 1 && prev.day == timestamp::days_in_month(prev.year, prev.month) &&
                            ((c.month == prev.month + 1 && c.year == prev.year) ||
                             (c.month == 1 && prev.month == 12 && c.year == prev.year + 1));
    ASSERT_TRUE(next_day || next_month) << d;
    prev = c;
  }
}

TEST(Timestamp, MicrosAndNow) {
  const Timestamp t = timestamp::from_unix_micros(-1);
  EXPECT_EQ(t, (Timestamp{-1, 999999000}));
  EXPECT_EQ(timestamp::to_unix_micros(t), -1);
  EXPECT_EQ(timestamp::to_unix_micros(timestamp::from_unix_micros(1714953600123456)), 1714953600123456);
  // The extremes split without overflow (checked under UBSan).
  EXPECT_EQ(timestamp::from_unix_micros(INT64_MIN), (Timestamp{-9223372036855, 224192000}));
  EXPECT_EQ(timestamp::from_unix_micros(INT64_MAX), (Timestamp{9223372036854, 775807000}));
  const Timestamp n = timestamp::now();
  EXPECT_GT(n.seconds, 1700000000);  // after 2023-11
  EXPECT_LT(n.nanos, 1000000000u);
}

}  // namespace
}  // namespace velk
