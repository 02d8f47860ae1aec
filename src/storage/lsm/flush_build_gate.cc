#include "storage/lsm/flush_build_gate.h"

#include <fmt/format.h>

#include "core/env.h"

namespace velk {

namespace {

constexpr std::string_view kGateSaturated =
    "flush build gate saturated for {}s: another corpus-sized build is still running (possibly wedged on local "
    "spool I/O); this flush attempt is abandoned and will be retried";

constexpr uint64_t kFallbackDeadlineSecs = 946080000;  // 30 years

}  // namespace

uint64_t flush_build_gate_timeout_secs_from(const std::optional<std::string>& value) {
  const uint64_t secs = env::u64_or(value, kDefaultFlushBuildGateTimeoutSecs);
  return secs == 0 ? kDefaultFlushBuildGateTimeoutSecs : secs;
}

uint64_t flush_build_gate_timeout_secs() {
  return flush_build_gate_timeout_secs_from(env::get(std::string(kFlushBuildGateTimeoutVar)));
}

void FlushBuildGate::Permit::release() {
  if (FlushBuildGate* g = std::exchange(gate_, nullptr)) g->give_back();
}

std::optional<FlushBuildGate::Permit> FlushBuildGate::acquire_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_until(lock, deadline, [&] { return !held_; })) return std::nullopt;
  held_ = true;
  return Permit(this);
}

bool FlushBuildGate::available() const {
  std::lock_guard lock(mu_);
  return !held_;
}

void FlushBuildGate::give_back() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_one();
}

FlushBuildGate& flush_build_gate() {
  static FlushBuildGate gate;
  return gate;
}

std::chrono::steady_clock::time_point flush_gate_deadline(std::chrono::steady_clock::time_point now, uint64_t secs) {
  using Clock = std::chrono::steady_clock;
  const auto headroom = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  if (headroom < 0 || secs >= static_cast<uint64_t>(headroom)) {
    return now + std::chrono::seconds(kFallbackDeadlineSecs);
  }
  return now + std::chrono::seconds(static_cast<int64_t>(secs));
}

StorageResult<FlushBuildGate::Permit> acquire_flush_build_permit(FlushBuildGate& gate) {
  const uint64_t secs = flush_build_gate_timeout_secs();
  auto permit = gate.acquire_until(flush_gate_deadline(std::chrono::steady_clock::now(), secs));
  if (!permit) return std::unexpected(StorageError::precondition(fmt::format(kGateSaturated, secs)));
  return std::move(*permit);
}

}  // namespace velk
