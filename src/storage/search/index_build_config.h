#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "storage/storage_error.h"

namespace velk::runtime {
class Runtime;
}

namespace velk::text_v4 {
class FrameReuse;
}

namespace velk::search {

// VELKDB_INDEX_BUILD_MEMORY_BYTES through `lookup`: nothing when unset, else
// an exact byte count ("+" allowed); anything else is a precondition error
// naming the variable, never a fall-back to a default.
StorageResult<std::optional<uint64_t>> build_memory_bytes(
    const std::function<std::optional<std::string>(const char*)>& lookup);

// The trimmed VELKDB_INDEX_BUILD_MEMORY_BYTES: nothing when unset or blank,
// else an unsigned decimal ("+" allowed) above zero.
StorageResult<std::optional<uint64_t>> trimmed_build_memory_bytes(
    const std::function<std::optional<std::string>(const char*)>& lookup);

// Each of `builds` concurrent index builds' share of
// VELKDB_INDEX_BUILD_MEMORY_BYTES (256 MiB when unset); nothing for none.
StorageResult<std::optional<uint64_t>> index_build_memory_share(
    uint64_t builds, const std::function<std::optional<std::string>(const char*)>& lookup);

inline constexpr const char* kSearchBuildSerialVar = "VELKDB_SEARCH_BUILD_SERIAL";

// VELKDB_SEARCH_BUILD_SERIAL = "1": search index builds do all their work on
// the one thread that runs them (their output is the same either way).
bool search_build_serial(const std::function<std::optional<std::string>(const char*)>& lookup);

// The check a whole-corpus text rebuild applies to its spool directory.
std::optional<StorageError> text_compaction_spool_dir_error(const std::filesystem::path& dir);

// Memory budget, spool directory and block parameters of a text v4 build.
struct IndexBuildConfig {
  std::optional<std::filesystem::path> spool_dir;
  uint64_t memory_budget_bytes = 67108864;
  uint64_t filter_distinct_value_cap = 4096;
  uint64_t posting_block_documents = 256;
  uint64_t dictionary_block_terms = 128;
  uint32_t block_zstd_level = 3;
  // Blocking threads a build may hand independent work to (block
  // compression); none: all on the building thread. The output is the same.
  runtime::Runtime* pool = nullptr;
  // Off: a finish on the pool inverts its terms window by window even when
  // every token would fit at once (to compare the two; same output).
  bool finish_at_once = true;
  // Off (VELKDB_TEXT_FINISH_LAND_IN_STEP=1): a windowed finish lands each
  // window's runs before it gathers the next one (same output).
  bool land_behind = true;
  // Stored posting-block frames of the segments a build replaces, copied
  // where a block's raw bytes match instead of compressed again (same output).
  std::shared_ptr<const text_v4::FrameReuse> frame_reuse;

  static constexpr uint64_t kMinMemoryBudget = 262144;

  // Budget at least 256 KiB, positive block counts, an accessible directory.
  StorageResult<void> validate() const;

  // VELKDB_INDEX_BUILD_MEMORY_BYTES (64 MiB when unset), the land switch and the first
  // non-empty of VELKDB_INDEX_BUILD_SPOOL_DIR, VELKDB_COMPACTION_SPOOL_DIR and
  // VELKDB_SPOOL_DIR, with the caller's block parameters; validated.
  static StorageResult<IndexBuildConfig> from_env(uint64_t posting_block_documents, uint64_t dictionary_block_terms,
                                                  uint32_t block_zstd_level);
  // The same over an explicit lookup (raw bytes, nullopt when unset).
  static StorageResult<IndexBuildConfig> from_lookup(
      const std::function<std::optional<std::string>(const char*)>& lookup, uint64_t posting_block_documents,
      uint64_t dictionary_block_terms, uint32_t block_zstd_level);
};

}  // namespace velk::search
