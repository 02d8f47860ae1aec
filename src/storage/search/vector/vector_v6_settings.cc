#include "storage/search/vector/vector_v6_settings.h"

#include <cstdlib>

#include <fmt/format.h>

#include "storage/search/index_build_config.h"

namespace velk::vector_v6 {

StorageResult<void> check_memory_budget(uint64_t budget) {
  if (budget < kMinMemoryBudget) {
    return std::unexpected(StorageError::precondition(
        fmt::format("vector v6 external memory budget {} is below minimum {}", budget, kMinMemoryBudget)));
  }
  return {};
}

StorageResult<BuildSettings> memory_budget(const std::function<std::optional<std::string>(const char*)>& lookup) {
  BuildSettings s;
  if (auto budget = VELK_TRY(search::build_memory_bytes(lookup))) s.memory_budget = *budget;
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
