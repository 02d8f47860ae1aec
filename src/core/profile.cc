#include "core/profile.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <new>


namespace velk::profile {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, Stat, std::less<>> entries;
};

// Lives until the process ends: records may arrive from threads still
// running during static destruction.
Registry& registry() {
  union Holder {
    Registry value;
    Holder() { new (&value) Registry(); }
    ~Holder() {}
  };
  static Holder holder;
  return holder.value;
}

Stat& entry_locked(Registry& r, std::string_view name) {
  auto it = r.entries.find(name);
  if (it == r.entries.end()) it = r.entries.emplace(std::string(name), Stat{}).first;
  return it->second;
}

constexpr unsigned __int128 kMaxU128 = ~static_cast<unsigned __int128>(0);

enum SwitchState : std::uint8_t { kUnread = 0, kOff = 1, kOn = 2 };
std::atomic<std::uint8_t> g_switch{kUnread};

}  // namespace

void record(std::string_view name, unsigned __int128 nanos) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  Stat& s = entry_locked(r, name);
  if (s.count != std::numeric_limits<std::uint64_t>::max()) ++s.count;
  s.total_nanos = s.total_nanos > kMaxU128 - nanos ? kMaxU128 : s.total_nanos + nanos;
}

bool switch_value_enables(const char* value) {
  return value != nullptr && std::strcmp(value, "1") == 0;
}

bool dump_enabled() {
  std::uint8_t state = g_switch.load(std::memory_order_relaxed);
  if (state == kUnread) {
    state = switch_value_enables(std::getenv("VELKDB_PROFILE_DUMP")) ? kOn : kOff;
    g_switch.store(state, std::memory_order_relaxed);
  }
  return state == kOn;
}

void record_elapsed(const ProfileScope& scope) {
  auto now = ProfileScope::Clock::now();
  unsigned __int128 nanos = 0;
  if (now > scope.start()) {
    nanos = static_cast<unsigned __int128>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - scope.start()).count());
  }
  record(scope.name(), nanos);
}

TimedScope::TimedScope(std::string_view name) {
  if (dump_enabled()) scope_.emplace(ProfileScope::start_now(name));
}

TimedScope::~TimedScope() {
  if (scope_) record_elapsed(*scope_);
}

std::optional<Stat> stats_for(std::string_view name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.entries.find(name);
  if (it == r.entries.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, Stat>> snapshot() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  return {r.entries.begin(), r.entries.end()};
}

void set_stat_for_testing(std::string_view name, Stat stat) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  entry_locked(r, name) = stat;
}

void set_dump_for_testing(bool on) { g_switch.store(on ? kOn : kOff, std::memory_order_relaxed); }

}  // namespace velk::profile
