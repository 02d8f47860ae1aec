#pragma once

// A cursor over one input Nodes table of a compaction merge, held whole in
// memory: it checks the table against the declared node layout, reads it in
// record batches of 1024 rows, exposes the current row's node id and LSN, and
// turns the current row back into the node's write record.
//
// A cursor is opened inactive; the merge activates it once it reaches the
// input's first key (so inputs with disjoint key ranges are decoded one
// after the other), then advances it row by row until it is exhausted.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "core/schema.h"
#include "storage/record/write_record.h"
#include "storage/store/shared_buffer.h"
#include "storage/storage_error.h"

namespace velk {

// The current row of a merge input: the node's write record and its JSON
// bytes, or neither for a tombstone.
struct MergedNodeRow {
  NodeId node_id;
  uint64_t lsn = 0;
  SharedBytes payload;
  std::optional<NodeWriteRecord> record;
  // The row's exact record as its input stored it, with the CRC-32 its
  // index gives, when the merge has the input's records; unchecked.
  std::span<const uint8_t> stored_record;
  uint32_t stored_checksum = 0;
  // Set by a merge that found the stored record to be the one encoding the
  // row writes (the payload is then the record's own).
  bool stored_matches = false;
  // Where the payload holds the record's properties object (offset, length).
  std::pair<size_t, size_t> properties_json{0, 0};

  std::string_view properties_text() const {
    return payload ? payload.view().substr(properties_json.first, properties_json.second) : std::string_view();
  }

  bool is_tombstone() const { return payload == nullptr; }
};

// A row of an input that stays readable after its cursor moved on: it holds
// the row's decoded batch. Only while the cursor it came from lives.
struct NodeMergeCursorBatch;
struct NodeMergeRowRef {
  std::shared_ptr<const NodeMergeCursorBatch> batch;
  int64_t row = 0;
  bool is_tombstone() const;
};

struct NodeMergeHead {
  NodeId node_id;
  uint64_t lsn = 0;
};

class NodeMergeCursor {
 public:
  // Each batch costs the reader a fixed amount besides its rows: with 64 a
  // large merge spent about 8% of its time reading.
  static constexpr int64_t kBatchRows = 1024;

  NodeMergeCursor(NodeMergeCursor&&) noexcept;
  NodeMergeCursor& operator=(NodeMergeCursor&&) noexcept;
  ~NodeMergeCursor();

  // The table's columns must be the node layout of `properties`; besides,
  // "prop_" columns of properties the label no longer declares are accepted
  // and their values kept (see materialise_current). Anything else is
  // Corrupted at "<compaction-input>".
  static StorageResult<NodeMergeCursor> open(const std::vector<PropertyDefRepr>& properties, SharedBuffer bytes);

  // Marks the cursor active and loads its first row.
  StorageResult<void> activate();
  // Sets the head for the current position, reading further batches as
  // needed; no head once the input is exhausted.
  StorageResult<void> load_next_batch();
  // The next row; fails on a cursor that was never activated.
  StorageResult<void> advance();
  // The current row as a write record: declared columns, then the overflow
  // JSON over them, then the columns of no longer declared properties over
  // both; labels from "__labels"; the schema version.
  StorageResult<MergedNodeRow> materialise_current(const std::vector<PropertyDefRepr>& properties) const;
  // The current row, to materialise later (on another thread, too).
  StorageResult<NodeMergeRowRef> current_row() const;
  // Without `with_payload`, a live row keeps its record only (no payload,
  // so is_tombstone() does not apply; `record` tells): for readers of the
  // values that never write the row again. It fails as with the payload,
  // unless `checked` is false: then the caller writes or matches the record
  // before any reader takes it.
  static StorageResult<MergedNodeRow> materialise(const NodeMergeRowRef& row,
                                                  const std::vector<PropertyDefRepr>& properties,
                                                  bool with_payload = true, bool checked = true);

  const std::optional<NodeMergeHead>& head() const;
  bool activated() const;
  // The footer's row count.
  uint64_t row_count() const;
  // Record batches decoded so far.
  uint64_t batches_read() const;

 private:
  using Batch = NodeMergeCursorBatch;
  struct State;
  explicit NodeMergeCursor(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// The two orders of every merge of Nodes tables. Inputs wait to be
// activated until the merge reaches their first key: the smallest min_key
// first, then the earlier input. The current rows of the active inputs pop
// by node id, then newest version first, then the earlier input; so the
// first pop of a node id is its winner.
struct PendingMergeInput {
  std::array<uint8_t, 16> min_key{};
  size_t input = 0;
};
struct PendingMergeInputAfter {
  bool operator()(const PendingMergeInput& a, const PendingMergeInput& b) const {
    return a.min_key != b.min_key ? a.min_key > b.min_key : a.input > b.input;
  }
};
struct MergeHeadEntry {
  std::array<uint8_t, 16> id{};
  uint64_t lsn = 0;
  size_t input = 0;
};
// The order of two ids' bytes, compared as two big-endian words: the heap
// compares ids more often than anything else the merging thread does.
inline int compare_id_words(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b) {
  for (size_t at = 0; at < 16; at += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + at, 8);
    std::memcpy(&y, b.data() + at, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  }
  return 0;
}
struct MergeHeadAfter {
  // False: the ids' bytes compared as arrays (VELKDB_NODE_MERGE_HEADS_BYTEWISE=1,
  // the old road); the same order.
  bool by_words = false;
  bool operator()(const MergeHeadEntry& a, const MergeHeadEntry& b) const {
    if (by_words) {
      if (const int c = compare_id_words(a.id, b.id); c != 0) return c > 0;
      if (a.lsn != b.lsn) return a.lsn < b.lsn;
      return a.input > b.input;
    }
    if (a.id != b.id) return a.id > b.id;
    if (a.lsn != b.lsn) return a.lsn < b.lsn;
    return a.input > b.input;
  }
};

// Hands back to the system what Arrow's pool keeps free for the calling
// thread. Its default pool keeps pages per thread, so a merge whose batches
// are written and decoded on whichever pool thread is free would otherwise
// hold each thread's high-water mark at once. The blocks table scans keep
// for their next read are handed back as well.
void release_arrow_thread_memory();

// Opens an inactive cursor over a Nodes table after checking its schema
// against the declared properties.
StorageResult<NodeMergeCursor> check_compaction_input_schema(const std::vector<PropertyDefRepr>& properties,
                                                             SharedBuffer bytes);

}  // namespace velk
