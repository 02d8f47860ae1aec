#include "core/profile.h"

#include <cstdlib>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velk {
namespace {

constexpr unsigned __int128 kMaxU128 = ~static_cast<unsigned __int128>(0);

TEST(Profile, FirstRecordCreatesTheEntryAndZeroCountsOnly) {
  EXPECT_EQ(profile::stats_for("test.first"), std::nullopt);
  profile::record("test.first", 1500);
  EXPECT_EQ(profile::stats_for("test.first"), (profile::Stat{1, 1500}));
  profile::record("test.first", 0);
  EXPECT_EQ(profile::stats_for("test.first"), (profile::Stat{2, 1500}));

  // Names compare by characters, not by address.
  std::string name = "test.";
  name += "first";
  profile::record(name, 10);
  EXPECT_EQ(profile::stats_for("test.first"), (profile::Stat{3, 1510}));

  bool listed = false;
  for (const auto& [n, s] : profile::snapshot()) listed |= n == "test.first" && s.count == 3;
  EXPECT_TRUE(listed);
}

TEST(Profile, CountAndTotalSaturate) {
  profile::set_stat_for_testing("test.saturate", {std::numeric_limits<std::uint64_t>::max() - 1, kMaxU128 - 5});
  profile::record("test.saturate", 3);
  EXPECT_EQ(profile::stats_for("test.saturate"),
            (profile::Stat{std::numeric_limits<std::uint64_t>::max(), kMaxU128 - 2}));
  profile::record("test.saturate", 10);
  profile::record("test.saturate", kMaxU128);
  EXPECT_EQ(profile::stats_for("test.saturate"), (profile::Stat{std::numeric_limits<std::uint64_t>::max(), kMaxU128}));

  // Durations past 64 bits add up exactly below the limit.
  unsigned __int128 big = static_cast<unsigned __int128>(1) << 100;
  profile::record("test.wide", big);
  profile::record("test.wide", big);
  EXPECT_EQ(profile::stats_for("test.wide"), (profile::Stat{2, big * 2}));
}

TEST(Profile, ElapsedIsMeasuredAndAFutureStartRecordsZero) {
  auto now = ProfileScope::Clock::now();
  profile::record_elapsed(ProfileScope("test.future", now + std::chrono::hours(1)));
  EXPECT_EQ(profile::stats_for("test.future"), (profile::Stat{1, 0}));

  profile::record_elapsed(ProfileScope("test.past", now - std::chrono::seconds(2)));
  auto past = profile::stats_for("test.past");
  ASSERT_TRUE(past.has_value());
  EXPECT_EQ(past->count, 1u);
  EXPECT_GE(past->total_nanos, static_cast<unsigned __int128>(2'000'000'000));
}

TEST(Profile, SwitchValueMustBeExactlyOne) {
  EXPECT_TRUE(profile::switch_value_enables("1"));
  for (const char* v : {"", "0", "true", "yes", " 1", "1 ", "01", "11"}) {
    EXPECT_FALSE(profile::switch_value_enables(v)) << '"' << v << '"';
  }
  EXPECT_FALSE(profile::switch_value_enables(nullptr));
}

TEST(Profile, SwitchIsReadOnceAndGatesTimedScopes) {
  bool first = profile::dump_enabled();
  ASSERT_EQ(setenv("VELKDB_PROFILE_DUMP", first ? "0" : "1", 1), 0);
  EXPECT_EQ(profile::dump_enabled(), first);
  {
    profile::TimedScope scope("test.timed_gate");
    EXPECT_EQ(scope.active(), first);
  }
  EXPECT_EQ(profile::stats_for("test.timed_gate").has_value(), first);
  unsetenv("VELKDB_PROFILE_DUMP");
}

TEST(ProfileDeathTest, SwitchOnTurnsTimedScopesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process re-runs this test from the start, so it reads the
  // variable fresh.
  ASSERT_EQ(setenv("VELKDB_PROFILE_DUMP", "1", 1), 0);
  EXPECT_EXIT(
      {
        bool on = profile::dump_enabled();
        { profile::TimedScope scope("test.timed_on"); }
        auto s = profile::stats_for("test.timed_on");
        std::exit(on && s && s->count == 1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  unsetenv("VELKDB_PROFILE_DUMP");
}

TEST(Profile, ConcurrentRecordsAddUpExactly) {
  constexpr int kThreads = 8, kPer = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kPer; ++i) profile::record("test.concurrent", 3);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(profile::stats_for("test.concurrent"), (profile::Stat{kThreads * kPer, 3u * kThreads * kPer}));
}

}  // namespace
}  // namespace velk
