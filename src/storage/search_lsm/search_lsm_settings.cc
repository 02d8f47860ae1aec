#include "storage/search_lsm/search_lsm_settings.h"

#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "core/text.h"
#include "storage/store/spooled_object.h"

namespace velk {

StorageResult<uint64_t> search_lsm_max_segments() {
  constexpr const char* kVar = "VELKDB_SEARCH_LSM_MAX_SEGMENTS";
  const char* raw = std::getenv(kVar);
  if (!raw) return 8;
  const std::string text(raw);
  if (!text::is_valid_utf8(text)) {
    return std::unexpected(StorageError::precondition(fmt::format("{} is not valid UTF-8", kVar)));
  }
  auto parsed = parse_u64_strict(text);
  if (!parsed) {
    return std::unexpected(
        StorageError::precondition(fmt::format("{} must be an exact integer: {}", kVar, parsed.error())));
  }
  if (*parsed < 2) return std::unexpected(StorageError::precondition(fmt::format("{} must be at least {}", kVar, 2)));
  return std::min<uint64_t>(*parsed, 32);
}

}  // namespace velk
