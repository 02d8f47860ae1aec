#include "storage/search/vector/vector_v6_settings.h"

#include <cstdlib>

#include <fmt/format.h>

#include "core/text.h"
#include "storage/store/spooled_object.h"

namespace velk::vector_v6 {

StorageResult<void> check_memory_budget(uint64_t budget) {
  if (budget < kMinMemoryBudget) {
    return std::unexpected(StorageError::precondition(
        fmt::format("vector v6 external memory budget {} is below minimum {}", budget, kMinMemoryBudget)));
  }
  return {};
}

StorageResult<BuildSettings> memory_budget(const std::function<std::optional<std::string>(const char*)>& lookup) {
  constexpr const char* kVar = "VELKDB_INDEX_BUILD_MEMORY_BYTES";
  BuildSettings s;
  if (auto raw = lookup(kVar)) {
    if (!text::is_valid_utf8(*raw)) {
      return std::unexpected(StorageError::precondition(fmt::format("{} is not valid UTF-8", kVar)));
    }
    auto parsed = parse_u64_strict(*raw);
    if (!parsed) {
      return std::unexpected(
          StorageError::precondition(fmt::format("{} must be an exact byte count: {}", kVar, parsed.error())));
    }
    s.memory_budget = *parsed;
  }
  VELK_TRY(check_memory_budget(s.memory_budget));
  return s;
}

StorageResult<BuildSettings> memory_budget() {
  return memory_budget([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  });
}

}  // namespace velk::vector_v6
