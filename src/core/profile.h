#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk {

// A named timed scope: its name (a constant text that outlives the scope)
// and the monotonic instant at which it started.
class ProfileScope {
 public:
  using Clock = std::chrono::steady_clock;

  ProfileScope(std::string_view name, Clock::time_point start) : name_(name), start_(start) {}
  static ProfileScope start_now(std::string_view name) { return ProfileScope(name, Clock::now()); }

  std::string_view name() const { return name_; }
  Clock::time_point start() const { return start_; }

 private:
  std::string_view name_;
  Clock::time_point start_;
};

namespace profile {

// One registry entry; both fields saturate instead of wrapping.
struct Stat {
  std::uint64_t count = 0;
  unsigned __int128 total_nanos = 0;

  friend bool operator==(const Stat&, const Stat&) = default;
};

// Adds one call and `nanos` to the entry of `name`, creating it when new.
void record(std::string_view name, unsigned __int128 nanos);

// True when VELKDB_PROFILE_DUMP is exactly "1"; read once, then cached.
bool dump_enabled();

// Records the time elapsed since the scope's start; a start in the future
// records zero.
void record_elapsed(const ProfileScope& scope);

// Times a block: takes an instant only when dump_enabled(), and records
// when it goes out of scope (including on early return or unwinding).
class TimedScope {
 public:
  explicit TimedScope(std::string_view name);
  ~TimedScope();
  TimedScope(const TimedScope&) = delete;
  TimedScope& operator=(const TimedScope&) = delete;
  TimedScope(TimedScope&& other) noexcept : scope_(std::exchange(other.scope_, std::nullopt)) {}
  TimedScope& operator=(TimedScope&&) = delete;

  bool active() const { return scope_.has_value(); }

 private:
  std::optional<ProfileScope> scope_;
};

// Read-back for diagnostics and tests; the engine itself never reads the
// registry.
std::optional<Stat> stats_for(std::string_view name);
std::vector<std::pair<std::string, Stat>> snapshot();

// Whether a VELKDB_PROFILE_DUMP value (null when unset) turns timing on.
bool switch_value_enables(const char* value);

// Overwrites an entry so saturation can be tested without 2^64 calls.
void set_stat_for_testing(std::string_view name, Stat stat);

// Turns timed scopes on or off regardless of VELKDB_PROFILE_DUMP, so tests
// can count calls without touching the environment.
void set_dump_for_testing(bool on);

}  // namespace profile
}  // namespace velk
