#pragma once

// The exact node records of a node locator sidecar held whole in memory,
// walked in key order one leaf page at a time: a table's rows, tombstones
// included, in row order. Only V2 objects are read, and every page read is
// checked against its checksum; values are borrowed from the sidecar and
// left unchecked (a caller that trusts one compares it first).

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "storage/index/paged_index_format.h"
#include "storage/storage_error.h"
#include "storage/store/shared_buffer.h"

namespace velk {

class NodeRecordStream {
 public:
  struct Entry {
    std::string_view key;
    std::span<const uint8_t> record;
    // V2's CRC-32 of the record.
    uint32_t checksum = 0;
  };

  // Errors: a header, page or tree shape that does not hold, as Invariant.
  static StorageResult<NodeRecordStream> open(SharedBuffer sidecar);

  // The next entry; none after the last.
  StorageResult<std::optional<Entry>> next();

  uint64_t entry_count() const { return header_.entry_count; }

  // Where the walk stands: the bytes of the sidecar before it hold only
  // entries already returned.
  struct Mark {
    uint64_t pages_end = 0;
    uint64_t values_end = 0;
  };
  Mark mark() const;
  // Only for a sidecar in a shared read-only file mapping (heap bytes would
  // be lost): unmaps the whole pages before `mark`, which the file gives
  // again if touched, so that a walk holds about the pages it stands on
  // instead of all it read.
  void release_before(const Mark& mark);

 private:
  NodeRecordStream() = default;
  StorageResult<std::string_view> page(uint32_t number) const;
  StorageResult<void> load_leaf(uint32_t number);

  SharedBuffer bytes_;
  PagedIndexHeader header_;
  uint64_t base_ = 0;
  uint64_t values_start_ = 0;
  std::vector<PagedLeafEntry> leaf_;
  uint64_t leaf_start_ = 0;
  size_t at_ = 0;
  Mark released_;
  uint32_t next_leaf_ = kPagedNoLeaf;
  uint64_t leaves_read_ = 0;
  uint64_t entries_read_ = 0;
};

}  // namespace velk
