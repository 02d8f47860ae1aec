#include "storage/lsm_base/compaction_settings.h"

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "core/env.h"
#include "core/text.h"
#include "storage/store/spooled_object.h"

namespace velk {

namespace {

std::optional<std::string> read(std::string_view name) { return env::get(std::string(name)); }

// An optional "+" or "-", then one or more digits, within 32 bits signed.
std::optional<int32_t> parse_i32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A second sign would pass parse_u64.
  if (text.empty() || text.front() == '+') return std::nullopt;
  const std::optional<uint64_t> magnitude = env::parse_u64(text);
  if (!magnitude) return std::nullopt;
  const uint64_t limit = negative ? uint64_t{1} << 31 : uint64_t{std::numeric_limits<int32_t>::max()};
  if (*magnitude > limit) return std::nullopt;
  return negative ? static_cast<int32_t>(-static_cast<int64_t>(*magnitude)) : static_cast<int32_t>(*magnitude);
}

}  // namespace

uint64_t compaction_base_bytes_from(const std::optional<std::string>& value) {
  const uint64_t v = env::u64_or(value, kDefaultCompactionBaseBytes);
  return v == 0 ? kDefaultCompactionBaseBytes : v;
}

uint64_t compaction_base_bytes() { return compaction_base_bytes_from(read(kCompactionBaseBytesVar)); }

uint64_t compaction_edge_merge_memory_bytes_from(const std::optional<std::string>& value) {
  const uint64_t v = env::u64_or(value, kDefaultCompactionEdgeMergeMemoryBytes);
  return v == 0 ? kDefaultCompactionEdgeMergeMemoryBytes : v;
}

uint64_t compaction_edge_merge_memory_bytes() {
  return compaction_edge_merge_memory_bytes_from(read(kCompactionEdgeMergeMemoryBytesVar));
}

uint64_t compaction_level_ratio_from(const std::optional<std::string>& value) {
  // A ratio of 1 would give every level the same target: nothing would ever
  // settle below level 1.
  const uint64_t v = env::u64_or(value, kDefaultCompactionLevelRatio);
  return v <= 1 ? kDefaultCompactionLevelRatio : v;
}

uint64_t compaction_level_ratio() { return compaction_level_ratio_from(read(kCompactionLevelRatioVar)); }

uint64_t compaction_merge_chunk_rows_from(const std::optional<std::string>& value) {
  const uint64_t v = env::u64_or(value, kDefaultCompactionMergeChunkRows);
  return v == 0 ? kDefaultCompactionMergeChunkRows : v;
}

uint64_t compaction_merge_chunk_rows() {
  return compaction_merge_chunk_rows_from(read(kCompactionMergeChunkRowsVar));
}

uint64_t compaction_node_merge_ahead_bytes_from(const std::optional<std::string>& value) {
  const uint64_t v = env::u64_or(value, kDefaultCompactionNodeMergeAheadBytes);
  return v == 0 ? kDefaultCompactionNodeMergeAheadBytes : v;
}

uint64_t compaction_node_merge_ahead_bytes() {
  return compaction_node_merge_ahead_bytes_from(read(kCompactionNodeMergeAheadBytesVar));
}

StorageResult<std::optional<uint64_t>> index_build_memory_share_from(uint64_t n,
                                                                     const std::optional<std::string>& raw) {
  if (n == 0) return std::nullopt;
  uint64_t budget = kDefaultCompactionIndexBuildMemoryBytes;
  if (raw) {
    if (!text::is_valid_utf8(*raw)) {
      return std::unexpected(
          StorageError::precondition(fmt::format("{} is not valid UTF-8", kIndexBuildMemoryBytesVar)));
    }
    auto parsed = parse_u64_strict(*raw);
    if (!parsed) {
      return std::unexpected(StorageError::precondition(
          fmt::format("{} must be an exact positive byte count: {}", kIndexBuildMemoryBytesVar, parsed.error())));
    }
    if (*parsed == 0) {
      return std::unexpected(
          StorageError::precondition(fmt::format("{} must be greater than zero", kIndexBuildMemoryBytesVar)));
    }
    budget = *parsed;
  }
  const uint64_t share = budget / n;
  if (share < kMinIndexBuildMemoryShare) {
    return std::unexpected(StorageError::precondition(fmt::format(
        "VELKDB_INDEX_BUILD_MEMORY_BYTES={} cannot fund {} concurrent search-index collectors: each requires at "
        "least {} bytes",
        budget, n, kMinIndexBuildMemoryShare)));
  }
  return share;
}

StorageResult<std::optional<uint64_t>> index_build_memory_share(uint64_t n) {
  // Raw bytes: a value that is not UTF-8 is an error here, not "unset".
  const char* raw = std::getenv(std::string(kIndexBuildMemoryBytesVar).c_str());
  return index_build_memory_share_from(n, raw ? std::optional<std::string>(raw) : std::nullopt);
}

VectorBuildSettings vector_build_settings_from(const std::optional<std::string>& page_rows,
                                               const std::optional<std::string>& branch_factor,
                                               const std::optional<std::string>& page_zstd_level) {
  VectorBuildSettings s;
  s.page_rows = env::u64_or(page_rows, s.page_rows);
  s.branch_factor = env::u64_or(branch_factor, s.branch_factor);
  if (page_zstd_level) s.page_zstd_level = parse_i32(*page_zstd_level).value_or(s.page_zstd_level);
  return s;
}

VectorBuildSettings vector_build_settings_from_env() {
  return vector_build_settings_from(read(kVectorPageRowsVar), read(kVectorBranchFactorVar),
                                    read(kVectorPageZstdLevelVar));
}

}  // namespace velk
