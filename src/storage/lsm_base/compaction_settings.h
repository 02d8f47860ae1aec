#pragma once

// Every environment setting a compaction pass reads. Each is read anew on
// every call, never cached, so a changed variable takes effect at the next
// pass. The `_from` forms are the same rules over a given value (nullopt:
// unset or not valid UTF-8), for callers and tests that already hold it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/storage_error.h"

namespace velk {

inline constexpr std::string_view kCompactionBaseBytesVar = "VELKDB_COMPACTION_BASE_BYTES";
inline constexpr std::string_view kCompactionLevelRatioVar = "VELKDB_COMPACTION_LEVEL_RATIO";
inline constexpr std::string_view kCompactionMergeChunkRowsVar = "VELKDB_COMPACTION_MERGE_CHUNK_ROWS";
inline constexpr std::string_view kCompactionNodeMergeAheadBytesVar = "VELKDB_COMPACTION_NODE_MERGE_AHEAD_BYTES";
inline constexpr std::string_view kIndexBuildMemoryBytesVar = "VELKDB_INDEX_BUILD_MEMORY_BYTES";
inline constexpr std::string_view kCompactionEdgeMergeMemoryBytesVar = "VELKDB_COMPACTION_EDGE_MERGE_MEMORY_BYTES";
inline constexpr std::string_view kVectorPageRowsVar = "VELKDB_VECTOR_PAGE_ROWS";
inline constexpr std::string_view kVectorBranchFactorVar = "VELKDB_VECTOR_BRANCH_FACTOR";
inline constexpr std::string_view kVectorPageZstdLevelVar = "VELKDB_VECTOR_PAGE_ZSTD_LEVEL";

inline constexpr uint64_t kDefaultCompactionBaseBytes = 8388608;  // 8 MiB
inline constexpr uint64_t kDefaultCompactionLevelRatio = 10;
inline constexpr uint64_t kDefaultCompactionMergeChunkRows = 16384;
inline constexpr uint64_t kDefaultCompactionNodeMergeAheadBytes = 67108864;  // 64 MiB
inline constexpr uint64_t kDefaultCompactionIndexBuildMemoryBytes = 268435456;  // 256 MiB
inline constexpr uint64_t kDefaultCompactionEdgeMergeMemoryBytes = 268435456;  // 256 MiB
// The least memory one index build beside a merge can work with.
inline constexpr uint64_t kMinIndexBuildMemoryShare = 65536;

// Target size of level 1: an unsigned decimal with at most one leading "+",
// untrimmed; unset, unparsable or 0 gives 8 MiB.
uint64_t compaction_base_bytes();
uint64_t compaction_base_bytes_from(const std::optional<std::string>& value);

// Growth of the target from one level to the next: as above; unset,
// unparsable, 0 or 1 gives 10.
uint64_t compaction_level_ratio();
uint64_t compaction_level_ratio_from(const std::optional<std::string>& value);

// Rows per record batch the node merge hands its table writer: as above;
// unset, unparsable or 0 gives 16384.
uint64_t compaction_merge_chunk_rows();
uint64_t compaction_merge_chunk_rows_from(const std::optional<std::string>& value);

// Bytes of decoded rows the node merge may hold ahead of its consumers: it
// decodes the next batch while they work on the last one only within this
// (one batch alone may pass it). As above; unset, unparsable or 0 gives
// 64 MiB.
uint64_t compaction_node_merge_ahead_bytes();
uint64_t compaction_node_merge_ahead_bytes_from(const std::optional<std::string>& value);

// Input bytes of the edge scopes a pass merges at once (a larger scope runs
// alone): as above; unset, unparsable or 0 gives 256 MiB.
uint64_t compaction_edge_merge_memory_bytes();
uint64_t compaction_edge_merge_memory_bytes_from(const std::optional<std::string>& value);

// Each of `n` concurrent index builds' share of
// VELKDB_INDEX_BUILD_MEMORY_BYTES (256 MiB when unset); nothing for n = 0.
// Unlike most settings a set but unusable value is an error, never the
// default: not UTF-8, not an exact unsigned decimal (untrimmed, "+"
// allowed), 0, or a share below 64 KiB are Precondition errors. The flush's
// search stage reads the same variable with its own default and messages.
StorageResult<std::optional<uint64_t>> index_build_memory_share(uint64_t n);
// The same over the variable's raw bytes (nullopt: unset).
StorageResult<std::optional<uint64_t>> index_build_memory_share_from(uint64_t n,
                                                                     const std::optional<std::string>& raw);

// Page and tree settings of the vector builds compaction runs. Values the
// vector builder cannot take (0 rows, a branch factor of 1) pass through
// here unchanged and fail that build with the builder's message.
struct VectorBuildSettings {
  uint64_t page_rows = 512;
  uint64_t branch_factor = 8;
  int32_t page_zstd_level = 3;

  bool operator==(const VectorBuildSettings&) const = default;
};

// VELKDB_VECTOR_PAGE_ROWS and VELKDB_VECTOR_BRANCH_FACTOR (unsigned, as
// above, 0 kept) and VELKDB_VECTOR_PAGE_ZSTD_LEVEL (an optional "+" or "-"
// and digits within 32 bits signed); any unusable value gives its default.
// Never fails.
VectorBuildSettings vector_build_settings_from_env();
VectorBuildSettings vector_build_settings_from(const std::optional<std::string>& page_rows,
                                               const std::optional<std::string>& branch_factor,
                                               const std::optional<std::string>& page_zstd_level);

}  // namespace velk
