#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "core/env.h"
#include "core/env_version.h"

namespace velk {
namespace {

using Opt = std::optional<std::string>;

TEST(Env, UnsignedDecimalRule) {
  const std::pair<std::string, std::optional<uint64_t>> cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"+18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1_000", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(env::parse_u64(text), want) << '"' << text << '"';
  EXPECT_EQ(env::u64_or(std::nullopt, 9), 9u);
  EXPECT_EQ(env::u64_or(Opt("x"), 9), 9u);
  EXPECT_EQ(env::u64_or(Opt("+0"), 9), 0u);
}

TEST(Env, Switches) {
  struct Case {
    Opt value;
    bool on, default_on, exactly_one;
  };
  const Case cases[] = {
      {std::nullopt, false, true, false},
      {Opt(""), false, true, false},
      {Opt("1"), true, true, true},
      {Opt(" 1 "), true, true, false},
      {Opt("0"), false, false, false},
      {Opt(" 0"), false, true, false},
      {Opt("on"), true, true, false},
      {Opt("ON"), true, true, false},
      {Opt("\tYes\n"), true, true, false},
      {Opt("True"), true, true, false},
      {Opt("\xc2\xa0true\xe3\x80\x80"), true, true, false},  // Unicode spaces trimmed
      {Opt("y"), false, true, false},
      {Opt("enabled"), false, true, false},
      {Opt("2"), false, true, false},
      {Opt("off"), false, true, false},
      {Opt("false"), false, true, false},
      {Opt("o n"), false, true, false},
  };
  for (const auto& c : cases) {
    const std::string shown = c.value ? '"' + *c.value + '"' : "unset";
    EXPECT_EQ(env::is_switch_on(c.value), c.on) << shown;
    EXPECT_EQ(env::is_switch_default_on(c.value), c.default_on) << shown;
    EXPECT_EQ(env::is_exactly_one(c.value), c.exactly_one) << shown;
  }
}

TEST(Env, ReadsTheProcessEnvironment) {
  const std::string name = "VELKDB_PRIMS_TEST_VALUE";
  ::unsetenv(name.c_str());
  EXPECT_EQ(env::read_u64(name, 5), 5u);
  EXPECT_FALSE(env::switch_on(name));
  EXPECT_TRUE(env::switch_default_on(name));
  ::setenv(name.c_str(), "+17", 1);
  EXPECT_EQ(env::read_u64(name, 5), 17u);
  ::setenv(name.c_str(), "1", 1);
  EXPECT_TRUE(env::switch_on(name));
  EXPECT_TRUE(env::exactly_one(name));
  ::setenv(name.c_str(), "0", 1);
  EXPECT_FALSE(env::switch_default_on(name));
  // Not valid text counts as unset.
  ::setenv(name.c_str(), "\xff", 1);
  EXPECT_EQ(env::get(name), std::nullopt);
  EXPECT_TRUE(env::switch_default_on(name));
  ::unsetenv(name.c_str());
}

// Settings parsed once per environment version must see every change:
// a new variable, a new value, a value set back, a removal (first, middle
// and last entries move differently), and another thread's own view.
TEST(Env, VersionMovesWithEveryChange) {
  const std::string a = "VELKDB_TEST_ENV_VERSION_A", b = "VELKDB_TEST_ENV_VERSION_B";
  ::unsetenv(a.c_str());
  ::unsetenv(b.c_str());
  uint64_t v = env::environment_version();
  EXPECT_EQ(env::environment_version(), v);
  auto moved = [&](const char* what) {
    const uint64_t now = env::environment_version();
    EXPECT_NE(now, v) << what;
    v = now;
    EXPECT_EQ(env::environment_version(), v) << what;
  };
  ::setenv(a.c_str(), "1", 1);
  moved("added");
  ::setenv(b.c_str(), "x", 1);
  moved("added last");
  ::setenv(a.c_str(), "2", 1);
  moved("new value");
  ::setenv(a.c_str(), "1", 1);
  moved("earlier value again");
  ::setenv(a.c_str(), "1", 0);
  EXPECT_EQ(env::environment_version(), v) << "kept value";
  ::unsetenv(b.c_str());
  moved("last removed");
  ::unsetenv(a.c_str());
  moved("removed");
  ::unsetenv(a.c_str());
  EXPECT_EQ(env::environment_version(), v) << "removing an unset variable";
  ::setenv(a.c_str(), "3", 1);
  std::thread([&] {
    const uint64_t first = env::environment_version();
    EXPECT_EQ(env::environment_version(), first);
  }).join();
  moved("seen after another thread looked");
  ::unsetenv(a.c_str());
}

}  // namespace
}  // namespace velk
