#pragma once

// Node tables kept as a decoded liveness index (id -> LSN, tombstone, label
// ids and schema version of the table's first row of that id) in the
// engine's cache set, under the table's path and checked against the
// manifest entry on every use. An expansion asks whether each middle node
// is live, and a statement starting at a node by id asks for its labels;
// the index answers both without a row-group lookup per node. A table is
// indexed once it has answered enough liveness or label reads in this
// process (VELKDB_NODE_LIVENESS_AFTER,
// default 64; 0 indexes it at the first read; a value that does not parse
// keeps every table on row-group lookups).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "core/pmap/seeded_hash.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/record/read_types.h"
#include "storage/storage_error.h"

namespace velk {

class Snapshot;

class NodeLiveness {
 public:
  struct Version {
    uint64_t lsn = 0;
    bool live = false;
    uint64_t schema_version = 0;
    std::span<const uint32_t> labels;  // the row's stored label ids
  };
  struct Row {
    NodeId id;
    uint64_t lsn = 0;
    bool live = false;
    uint64_t schema_version = 0;
    uint32_t label_at = 0;  // the row's label ids in the pool handed over with the rows
    uint32_t label_count = 0;
  };

  // `rows` in table order; the first row of an id is the one kept, as a
  // lookup in the table's row groups finds it.
  NodeLiveness(std::vector<Row> rows, std::span<const uint32_t> label_pool, const SstDescriptor& d);

  // Rows handed over one at a time in table order, so that no list of
  // them is held beside the index while it is built.
  class Builder {
   public:
    explicit Builder(const SstDescriptor& d, size_t expected_rows = 0);
    ~Builder();
    void add(const NodeId& id, uint64_t lsn, bool live, uint64_t schema_version, std::span<const uint32_t> labels);
    size_t rows() const;
    std::shared_ptr<const NodeLiveness> finish() &&;

   private:
    struct State;
    std::unique_ptr<State> state_;
  };
  // An index with no entry yet, for the builder alone to fill.
  struct Unfilled {};
  explicit NodeLiveness(Unfilled) {}

  std::optional<Version> find(const NodeId& id) const;
  // Asks for the ids a find of `id` reads, so that the finds of a batch
  // wait on memory together rather than one after another.
  void prefetch(const NodeId& id) const;
  // Once the run prefetch asked for has come in: asks for the version a
  // find of `id` will read.
  void prefetch_version(const NodeId& id) const;
  // Built from the table `d` describes now (its id, rows, size, key and
  // LSN bounds).
  bool describes(const SstDescriptor& d) const;
  uint64_t estimated_bytes() const;
  size_t size() const { return entries_.size(); }

 private:
  // Id i's version in one place, with the id itself, so that a find reads
  // one slot and then one entry. Rows of a table share few label sets and
  // schema versions: an entry names them by their place.
  struct Entry {
    NodeId id;
    uint32_t lsn = 0;      // from lsn_base_, while lsns_ is empty
    uint32_t labels = 0;   // into sets_
    uint32_t version = 0;  // into versions_; the top bit says live
  };
  static constexpr uint32_t kLiveBit = uint32_t{1} << 31;
  static constexpr uint32_t kEmpty = UINT32_MAX;
  // The slot a probe for `id` starts at; slots_ is not empty.
  size_t home(const NodeId& id) const;
  static void prefetch_entry(const Entry& e);
  void index_slots();

  // Open addressing, at most half full: each slot holds the place of an
  // entry or kEmpty. Ids in a table are often ordered by time or by a
  // counter, so they are hashed (seeded per index) rather than searched.
  std::vector<uint32_t> slots_;
  pmap::SeededHash hash_;
  std::vector<Entry> entries_;
  uint64_t lsn_base_ = 0;
  // Per entry, when some LSN lies more than 32 bits from the base.
  std::vector<uint64_t> lsns_;
  // Label id lists as place and length in labels_.
  std::vector<std::pair<uint32_t, uint32_t>> sets_;
  std::vector<uint32_t> labels_;
  std::vector<uint64_t> versions_;
  SstDescriptor identity_;
};

namespace table_reads {

// The liveness index of the node table `d`; none sends the caller to the
// row-group lookup (no cache set, over the budget, not read often enough,
// or the table does not decode whole). With `now`, built without waiting
// for more reads.
StorageResult<std::shared_ptr<const NodeLiveness>> node_liveness(const Snapshot& snap, const SstDescriptor& d,
                                                                 bool now = false);

// The newest version of `id` across the snapshot's node tables enters
// `held` as merge_node_version without properties would enter it, except
// that a live node read from an index carries no labels.
StorageResult<void> merge_node_liveness(const Snapshot& snap, const NodeId& id, std::optional<NodeVersion>& held);

// The liveness indexes a batch of lookups has found, by table position,
// and the tables it answers by row-group lookups without an index.
struct LivenessMemo {
  std::vector<std::pair<size_t, std::shared_ptr<const NodeLiveness>>> held;
  std::vector<size_t> probed;
};

// The newest version of `id` across the snapshot's node tables enters
// `held` as merge_node_version without properties would enter it: labels
// and schema version, no properties. Tables without an index are looked up
// by row group. Every table by row group under VELKDB_SIMPLE_EXPAND=1.
// Indexes held in `memo` are used as they are.
StorageResult<void> merge_node_labels(const Snapshot& snap, const NodeId& id, std::optional<NodeVersion>& held,
                                      const LivenessMemo* memo = nullptr);

// Into `memo`, the indexes already kept for the tables that may hold each
// of `ids`, and the ids their finds will read asked for; with `versions`,
// then the versions too. A table without an index is left to row-group
// lookups while the ids batches have asked of it stay few against its rows
// (an index costs a decode of all of them); past that its index is built
// here (VELKDB_BATCH_LIVENESS_INDEX=1: a batch counts as single reads). With `tables`,
// the node tables found for each id, in order, are left there for the
// lookups that follow (left empty when nothing was warmed).
void warm_node_liveness(const Snapshot& snap, std::span<const NodeId> ids, LivenessMemo& memo,
                        bool versions = false, std::vector<std::vector<size_t>>* tables = nullptr);

// Snapshot::lookup_node_labels of each id, in request order; the ids'
// index reads overlap.
StorageResult<std::vector<std::optional<StoredNode>>> lookup_nodes_labels(const Snapshot& snap,
                                                                          std::span<const NodeId> ids);

// Of a node's newest version so far: its LSN, and whether it is live and
// carries the label asked about (any live node for an empty label).
struct LabelCheck {
  uint64_t lsn = 0;
  bool live_with_label = false;
};

// As merge_node_labels, the version entering `held` only as a LabelCheck:
// an index's label ids are compared with `label` where they are, no label
// named or node built.
// `tables`, when given, are the node tables that may hold `id`, as
// warm_node_liveness found them.
StorageResult<void> merge_node_label_check(const Snapshot& snap, const NodeId& id, std::string_view label,
                                           std::optional<LabelCheck>& held, const LivenessMemo* memo = nullptr,
                                           const std::vector<size_t>* tables = nullptr);

struct LabelledIdsMemo;

// Whether Snapshot::lookup_node_labels of each id (in request order) would
// answer a live node carrying `label`, any live node for an empty label:
// the check a search hit read only for its id needs, without the labels.
// `labelled`, when given, holds the tables' labelled ids across batches.
StorageResult<std::vector<uint8_t>> nodes_live_with_label(const Snapshot& snap, std::span<const NodeId> ids,
                                                          std::string_view label,
                                                          LabelledIdsMemo* labelled = nullptr);

}  // namespace table_reads
}  // namespace velk
