#include "storage/search_lsm/search_lsm_settings.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "core/env.h"
#include "core/text.h"
#include "storage/store/spooled_object.h"

namespace velk::search_lsm {

namespace {

// The trimmed value, nullopt when unset; a value that is not UTF-8 fails.
StorageResult<std::optional<std::string>> trimmed_value(const SettingLookup& lookup, const char* name) {
  std::optional<std::string> raw = lookup(name);
  if (!raw) return std::optional<std::string>();
  if (!text::is_valid_utf8(*raw))
    return std::unexpected(StorageError::precondition(fmt::format("{} is not valid UTF-8", name)));
  return std::optional<std::string>(std::string(env::trim(*raw)));
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The trimmed value as an unsigned decimal, nullopt when unset; `what`
// names the expectation in the parse failure ("an exact integer").
StorageResult<std::optional<std::uint64_t>> read_u64_setting(const SettingLookup& lookup, const char* name,
                                                             const char* what) {
  auto value = VELK_TRY(trimmed_value(lookup, name));
  if (!value) return std::optional<std::uint64_t>();
  auto n = parse_u64_strict(*value);
  if (!n) return std::unexpected(StorageError::precondition(fmt::format("{} must be {}: {}", name, what, n.error())));
  return std::optional<std::uint64_t>(*n);
}

}  // namespace

SettingLookup process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

StorageResult<std::uint64_t> read_count_setting(const SettingLookup& lookup, const char* name,
                                                std::uint64_t default_value) {
  auto n = VELK_TRY(read_u64_setting(lookup, name, "an exact integer"));
  if (!n) return default_value;
  if (*n < 2) return std::unexpected(StorageError::precondition(fmt::format("{} must be at least {}", name, 2)));
  return std::min<std::uint64_t>(*n, kMaxSegmentsCeiling);
}

StorageResult<std::uint64_t> read_positive_setting(const SettingLookup& lookup, const char* name,
                                                   std::uint64_t default_value) {
  auto n = VELK_TRY(read_u64_setting(lookup, name, "an exact positive integer"));
  if (!n) return default_value;
  if (*n == 0) return std::unexpected(StorageError::precondition(fmt::format("{} must be greater than zero", name)));
  return *n;
}

StorageResult<bool> read_switch_setting(const SettingLookup& lookup, const char* name) {
  auto value = VELK_TRY(trimmed_value(lookup, name));
  if (!value) return false;
  const std::string v = ascii_lower(*value);
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  return std::unexpected(
      StorageError::precondition(fmt::format("{} must be one of 1/0, true/false, yes/no, or on/off", name)));
}

StorageResult<std::uint64_t> search_lsm_max_segments(const SettingLookup& lookup) {
  return read_count_setting(lookup, kMaxSegmentsVar, kDefaultMaxSegments);
}

StorageResult<std::uint64_t> search_lsm_max_segments() { return search_lsm_max_segments(process_environment()); }

}  // namespace velk::search_lsm
