#include "storage/search/index_build_config.h"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/text.h"
#include "storage/store/spooled_object.h"

namespace velk::search {

namespace fs = std::filesystem;

StorageResult<void> IndexBuildConfig::validate() const {
  if (memory_budget_bytes < kMinMemoryBudget) {
    return std::unexpected(StorageError::precondition(fmt::format(
        "text v4 external memory budget {} is below minimum {}", memory_budget_bytes, kMinMemoryBudget)));
  }
  if (filter_distinct_value_cap == 0 || posting_block_documents == 0 || dictionary_block_terms == 0) {
    return std::unexpected(StorageError::precondition("text v4 external cardinality limits must be positive"));
  }
  if (spool_dir) {
    std::error_code ec;
    // A symbolic link counts as not a directory.
    const auto status = fs::symlink_status(*spool_dir, ec);
    if (ec) {
      return std::unexpected(StorageError::precondition(
          fmt::format("text v4 spool directory {} is inaccessible: {}", spool_dir->string(), ec.message())));
    }
    if (!fs::is_directory(status)) {
      return std::unexpected(
          StorageError::precondition(fmt::format("text v4 spool path {} is not a directory", spool_dir->string())));
    }
  }
  return {};
}

namespace {

constexpr const char* kBudget = "VELKDB_INDEX_BUILD_MEMORY_BYTES";

// The variable's text, refused when it is not UTF-8.
StorageResult<std::optional<std::string>> budget_text(
    const std::function<std::optional<std::string>(const char*)>& lookup) {
  auto raw = lookup(kBudget);
  if (raw && !text::is_valid_utf8(*raw)) {
    return std::unexpected(StorageError::precondition(fmt::format("{} is not valid UTF-8", kBudget)));
  }
  return raw;
}

}  // namespace

StorageResult<std::optional<uint64_t>> build_memory_bytes(
    const std::function<std::optional<std::string>(const char*)>& lookup) {
  auto raw = VELK_TRY(budget_text(lookup));
  if (!raw) return std::nullopt;
  auto parsed = parse_u64_strict(*raw);
  if (!parsed) {
    return std::unexpected(
        StorageError::precondition(fmt::format("{} must be an exact byte count: {}", kBudget, parsed.error())));
  }
  return *parsed;
}

StorageResult<std::optional<uint64_t>> trimmed_build_memory_bytes(
    const std::function<std::optional<std::string>(const char*)>& lookup) {
  auto raw = VELK_TRY(budget_text(lookup));
  if (!raw) return std::nullopt;
  std::string_view v(*raw);
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  while (!v.empty() && kSpace.find(v.front()) != std::string_view::npos) v.remove_prefix(1);
  while (!v.empty() && kSpace.find(v.back()) != std::string_view::npos) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  auto parsed = parse_u64_strict(v);
  if (!parsed) {
    return std::unexpected(StorageError::precondition(
        fmt::format("{} must be an exact positive byte count: {}", kBudget, parsed.error())));
  }
  if (*parsed == 0) return std::unexpected(StorageError::precondition(fmt::format("{} must be greater than zero", kBudget)));
  return *parsed;
}

StorageResult<std::optional<uint64_t>> index_build_memory_share(
    uint64_t builds, const std::function<std::optional<std::string>(const char*)>& lookup) {
  if (builds == 0) return std::nullopt;
  const uint64_t total = VELK_TRY(trimmed_build_memory_bytes(lookup)).value_or(268435456);
  const uint64_t share = total / builds;
  if (share < 65536) {
    return std::unexpected(StorageError::precondition(fmt::format(
        "VELKDB_INDEX_BUILD_MEMORY_BYTES={} cannot fund {} concurrent search-index collectors: each requires at least {} bytes",
        total, builds, 65536)));
  }
  return share;
}

std::optional<StorageError> text_compaction_spool_dir_error(const fs::path& dir) {
  std::error_code ec;
  const auto status = fs::status(dir, ec);
  if (ec) {
    return StorageError::precondition(
        fmt::format("text compaction spool directory {} is not accessible: {}", dir.string(), ec.message()));
  }
  if (!fs::is_directory(status)) {
    return StorageError::precondition(fmt::format("text compaction spool path {} is not a directory", dir.string()));
  }
  return std::nullopt;
}

bool search_build_serial(const std::function<std::optional<std::string>(const char*)>& lookup) {
  return lookup(kSearchBuildSerialVar).value_or("") == "1";
}

StorageResult<IndexBuildConfig> IndexBuildConfig::from_lookup(
    const std::function<std::optional<std::string>(const char*)>& lookup, uint64_t posting_block_documents,
    uint64_t dictionary_block_terms, uint32_t block_zstd_level) {
  IndexBuildConfig c;
  if (auto budget = VELK_TRY(build_memory_bytes(lookup))) c.memory_budget_bytes = *budget;
  for (const char* name : {"VELKDB_INDEX_BUILD_SPOOL_DIR", "VELKDB_COMPACTION_SPOOL_DIR", "VELKDB_SPOOL_DIR"}) {
    if (auto dir = lookup(name); dir && !dir->empty()) {
      c.spool_dir = fs::path(*dir);
      break;
    }
  }
  c.land_behind = lookup("VELKDB_TEXT_FINISH_LAND_IN_STEP").value_or("") != "1";
  c.posting_block_documents = posting_block_documents;
  c.dictionary_block_terms = dictionary_block_terms;
  c.block_zstd_level = block_zstd_level;
  VELK_TRY(c.validate());
  return c;
}

StorageResult<IndexBuildConfig> IndexBuildConfig::from_env(uint64_t posting_block_documents,
                                                          uint64_t dictionary_block_terms, uint32_t block_zstd_level) {
  return from_lookup(
      [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
      },
      posting_block_documents, dictionary_block_terms, block_zstd_level);
}

}  // namespace velk::search
