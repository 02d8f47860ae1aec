#pragma once

// A node table whose label index lists every row of it (no tombstone, every
// row labelled, no id twice) holds exactly the live nodes that index names.
// Read once from the sidecar and kept in the cache set, those ids tell
// whether a node is live there without decoding a row group of the table
// or indexing its rows: the far ends and middle nodes of a statement's
// first expansions over tables ask exactly that.
// VELKDB_LIVENESS_FROM_ROWS=1 leaves liveness to the tables' rows (the road
// this one is tested against).
// A table of one label keeps its sidecar's leaves instead, searched where
// they lie: a copy of every id and an index over them cost a first
// statement more than all its lookups (VELKDB_LABELLED_IDS_COPIED=1 copies
// them, the road the leaves are tested against). A leaf is searched from
// where its first and last ids place the id asked for: the ids of one load
// are time-ordered and dense, and a bisection of the leaf missed the cache
// at most of its steps (VELKDB_LEAF_SEARCH_BISECT=1 bisects). Each leaf's
// count and end ids are kept beside the leaves, so that a search waits on
// the entries it compares alone, and a batch loads those of the ids ahead
// while it searches (VELKDB_LEAF_BOUNDS_FROM_PAGES=1 reads them from the
// page at each search and loads nothing ahead).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/storage_error.h"

namespace velk {

class Snapshot;
struct Manifest;

class LabelledIds {
 public:
  // `ids` ascending and distinct: the whole table's.
  LabelledIds(std::vector<NodeId> ids, const SstDescriptor& d);
  // The whole table's ids, ascending and distinct, in `leaf_count` verified
  // leaf pages at `leaves` (kept alive by `owner`) whose first ids are
  // `firsts`; `last` is the last leaf's last id.
  // Each leaf's entry count and first and last leading words (big-endian
  // order) as the page holds them.
  struct LeafBounds {
    uint64_t first = 0;
    uint64_t top = 0;
    uint32_t n = 0;
  };
  LabelledIds(std::shared_ptr<const void> owner, const uint8_t* leaves, std::vector<NodeId> firsts, NodeId last,
              const SstDescriptor& d, bool bisect = false, std::vector<LeafBounds> bounds = {});
  // A table its sidecar does not describe whole, kept so that it is not
  // read again.
  static std::shared_ptr<const LabelledIds> incomplete(const SstDescriptor& d);

  bool complete() const { return complete_; }
  bool in_leaves() const { return leaves_ != nullptr; }
  bool contains(const NodeId& id) const;
  // Loads the entries contains(id) will compare first, not waiting for them.
  void prefetch(const NodeId& id) const;
  // Read for the table `d` describes now.
  bool describes(const SstDescriptor& d) const;
  uint64_t estimated_bytes() const;

 private:
  explicit LabelledIds(const SstDescriptor& d);
  // An id's first 8 bytes as a number, in key order.
  static uint64_t lead_word(const NodeId& id);
  // Bucket of an id from the first to the last: its leading word's offset
  // from the first id's, shifted down by `shift_`.
  size_t bucket(const NodeId& id) const;
  bool leaves_contain(const NodeId& id) const;
  // The leaf that may hold `id`, none outside the ids' span.
  std::optional<size_t> leaf_of(const NodeId& id) const;
  // The entries of `leaf` between which its ids' leading words place `id`.
  std::pair<size_t, size_t> guessed_window(const LeafBounds& b, const NodeId& id) const;
  const uint8_t* entry_id(size_t leaf, size_t i) const;

  std::vector<NodeId> ids_;
  // Per bucket, the first id at or past it; one more entry closes the last.
  std::vector<uint32_t> starts_;
  uint64_t base_ = 0;
  unsigned shift_ = 0;
  bool complete_ = false;
  Uuid table_;
  uint64_t rows_ = 0;
  uint64_t sidecar_bytes_ = 0;
  std::shared_ptr<const void> owner_;
  const uint8_t* leaves_ = nullptr;
  std::vector<NodeId> firsts_;
  NodeId last_;
  bool bisect_ = false;
  std::vector<LeafBounds> bounds_;  // empty: read from each page
};

namespace table_reads {

// The labelled ids of the node tables a batch has asked about, by table
// position (null where a table has none to offer), and whether the batch
// may use them at all, judged at its first id.
struct LabelledIdsMemo {
  std::vector<std::pair<size_t, std::shared_ptr<const LabelledIds>>> tables;
  std::optional<bool> usable;
};

// Whether `id`, which the memtable does not hold, is a live node of the
// snapshot's tables, given `tables`, those that may hold it
// (node_tables_for). None leaves the answer to the rows: a table without
// complete labelled ids (or with a liveness index kept, which answers as
// fast), two tables holding `id` (their LSNs decide), no cache set, the
// plain road, or tables kept on row-group lookups.
StorageResult<std::optional<bool>> live_by_labelled_ids(const Snapshot& snap, const NodeId& id,
                                                        std::span<const size_t> tables,
                                                        LabelledIdsMemo* memo = nullptr);
// Loads what live_by_labelled_ids will compare for `id` in those of
// `tables` whose ids `memo` holds already.
void prefetch_labelled_ids(const LabelledIdsMemo& memo, const NodeId& id, std::span<const size_t> tables);
// Whether batches load their ids' leaf entries ahead (read once per
// environment).
bool labelled_ids_ahead();

// The labelled ids of the snapshot's one-label node tables that `before`
// lacks, read into the cache set now: a flush or a compaction that has
// just written them hands them to its readers instead of leaving their
// first statement to read and check every leaf
// (VELKDB_LABELLED_IDS_ON_FIRST_USE=1: that road).
void ready_labelled_ids(const Snapshot& snap, const Manifest& before);

// Snapshot::node_is_live, asking `memo` first for the labelled ids of the
// tables: a walk probes the far ends of its short partner lists one at a
// time, and each probe would find its tables' ids in the cache again.
StorageResult<bool> node_is_live(const Snapshot& snap, const NodeId& id, LabelledIdsMemo* memo);

}  // namespace table_reads
}  // namespace velk
