#pragma once

// The external sort of index build records. Records are buffered up to a
// byte budget, spilled as sorted run files, kept in levels of at most 31 runs
// (32 runs of a level merge into one run of the next) and finally merged
// into one ascending stream of at most 32 runs.
//
// Run file: records back to back, no header or trailer, little-endian:
//   u32 ordinal | u32 key length | 16-byte id | u32 CRC-32(ordinal, id, key) | key
// The record count is held beside the open file; a reader requires the end
// of the file after the last record.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/runtime.h"
#include "storage/storage_error.h"
#include "storage/store/spooled_object.h"

namespace velk {

using IndexNodeKey = std::array<uint8_t, 16>;

struct ScratchRecord {
  uint32_t ordinal = 0;
  std::string key;
  IndexNodeKey id{};

  friend bool operator==(const ScratchRecord&, const ScratchRecord&) = default;
};

// Ordinal, then key byte-wise (a proper prefix first), then id byte-wise.
int compare_scratch_records(const ScratchRecord& a, const ScratchRecord& b);

inline constexpr uint64_t kDefaultSidecarSortMemoryBytes = 8388608;
inline constexpr uint64_t kMinSidecarSortMemoryBytes = 65536;
inline constexpr size_t kMaxSortFanIn = 32;
// A key's length travels as a u16 in run files and paged entries.
inline constexpr size_t kMaxScratchKeyBytes = 65535;

// One run file, positioned to read its next record, and its unread records.
struct SortRun {
  SpoolFile file;
  uint64_t remaining = 0;
  SpoolReadBuffer input{8192};
};

// The merged stream: one head per run that still has records.
class SortedScratchStream {
 public:
  SortedScratchStream() = default;
  SortedScratchStream(SortedScratchStream&&) noexcept = default;
  SortedScratchStream& operator=(SortedScratchStream&&) noexcept = default;

  // A stream over the runs, each primed with its first record.
  static StorageResult<SortedScratchStream> over_runs(std::vector<SortRun> runs);

  // The next record in order, none at the end (and ever after). A passed
  // deadline of `ctx` is a Timeout.
  StorageResult<std::optional<ScratchRecord>> next(const runtime::QueryContext* ctx = nullptr);
  // Closes every run file.
  void release();

  size_t run_count() const { return runs_.size(); }

 private:
  struct Head {
    ScratchRecord record;
    size_t run;
  };
  struct HeadAfter {
    bool operator()(const Head& a, const Head& b) const;
  };
  // Reads run `p`'s next record into the heap, or checks that it ended.
  StorageResult<void> read_record(size_t p);

  std::vector<SortRun> runs_;
  std::vector<Head> heap_;  // a heap under HeadAfter: the least head at the front
};

class SecondaryIndexSorter {
 public:
  explicit SecondaryIndexSorter(uint64_t budget) : budget_(budget) {}
  SecondaryIndexSorter(SecondaryIndexSorter&&) noexcept = default;
  SecondaryIndexSorter& operator=(SecondaryIndexSorter&&) noexcept = default;

  // The sorter of flush and compaction sidecar builds, its budget from
  // VELKDB_SIDECAR_SORT_MEMORY_BYTES (8 MiB when unset, at least 64 KiB).
  static StorageResult<SecondaryIndexSorter> from_env();
  // The same over the variable's raw value (null: unset).
  static StorageResult<SecondaryIndexSorter> from_setting(const char* value);

  // Buffers a copy of the record, spilling the buffer first when the record
  // would take it past the budget (a lone record is always taken).
  StorageResult<void> push(uint32_t ordinal, std::string_view key, const IndexNodeKey& id);
  // Spills what is left, merges down to at most 32 runs and opens the
  // stream over them. Consumes the sorter.
  StorageResult<SortedScratchStream> finish() &&;

  // Sorts the buffer into a new run at level 0, merging full levels upward.
  StorageResult<void> spill_run();
  // Merges runs into one run, in record order, positioned at its start.
  static StorageResult<SortRun> merge_runs(std::vector<SortRun> runs);
  // Appends one record in the run file format.
  static StorageResult<void> write_record(SpoolFile& file, std::string& buffer, const ScratchRecord& record);

  uint64_t budget() const { return budget_; }
  uint64_t buffered_bytes() const { return buffered_; }
  size_t buffered_records() const { return records_.size(); }
  // Runs waiting in each level, level 0 first.
  std::vector<size_t> level_sizes() const;

 private:
  StorageResult<void> file_run(SortRun run, size_t level);

  std::vector<ScratchRecord> records_;
  std::vector<std::vector<SortRun>> levels_;
  uint64_t budget_;
  uint64_t buffered_ = 0;
};

StorageError secondary_index_buffer_overflow_error();

}  // namespace velk
