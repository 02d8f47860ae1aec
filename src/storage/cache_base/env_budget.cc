#include "storage/cache_base/env_budget.h"

#include <limits>

#include "core/env.h"

namespace velk::cache_config {

namespace {
constexpr uint64_t kMaxMib = (uint64_t{1} << 44) - 1;
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
}  // namespace

uint64_t budget_mib_from(const std::optional<std::string>& value, uint64_t default_mib) {
  uint64_t mib = default_mib;
  if (value) {
    if (auto parsed = env::parse_u64(*value)) mib = *parsed;
  }
  return mib > kMaxMib ? kMaxU64 : mib << 20;
}

uint64_t env_budget_mib(const std::string& name, uint64_t default_mib) {
  return budget_mib_from(env::get(name), default_mib);
}

std::optional<uint64_t> exact_byte_count(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return env::parse_u64(env::trim(*value));
}

}  // namespace velk::cache_config
