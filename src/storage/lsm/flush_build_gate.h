#pragma once

// The process-wide flush build gate: one permit, so that at most one
// corpus-sized flush build runs at a time across every client of the
// process. A permit is an owned value: it moves into the blocking task that
// does the build and is released when that task drops it, even when the
// flush that waited for it has given up meanwhile.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "storage/storage_error.h"

namespace velk {

inline constexpr std::string_view kFlushBuildGateTimeoutVar = "VELKDB_FLUSH_BUILD_GATE_TIMEOUT_SECS";
inline constexpr uint64_t kDefaultFlushBuildGateTimeoutSecs = 600;

// Seconds a flush waits for the gate: an unsigned decimal with an optional
// leading "+", taken untrimmed; unset, unparsable or 0 gives 600.
uint64_t flush_build_gate_timeout_secs_from(const std::optional<std::string>& value);
// The same over the environment, read on every call.
uint64_t flush_build_gate_timeout_secs();

class FlushBuildGate {
 public:
  class Permit {
   public:
    Permit(Permit&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        gate_ = std::exchange(o.gate_, nullptr);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    // Gives the permit back now (idempotent).
    void release();

   private:
    friend class FlushBuildGate;
    explicit Permit(FlushBuildGate* gate) : gate_(gate) {}
    FlushBuildGate* gate_;
  };

  FlushBuildGate() = default;
  FlushBuildGate(const FlushBuildGate&) = delete;
  FlushBuildGate& operator=(const FlushBuildGate&) = delete;

  // Waits for the permit until `deadline`; nothing when the deadline passed
  // first.
  std::optional<Permit> acquire_until(std::chrono::steady_clock::time_point deadline);
  bool available() const;

 private:
  void give_back();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// The gate shared by every flush of the process; never closed.
FlushBuildGate& flush_build_gate();

// The deadline `secs` seconds from `now`; 946080000 seconds (30 years) from
// now when the sum would overflow the clock.
std::chrono::steady_clock::time_point flush_gate_deadline(std::chrono::steady_clock::time_point now, uint64_t secs);

// Takes a permit of `gate` as a flush does: the timeout is read anew, and a
// wait past it fails with Precondition "flush build gate saturated for {}s:
// ...".
StorageResult<FlushBuildGate::Permit> acquire_flush_build_permit(FlushBuildGate& gate);

}  // namespace velk
