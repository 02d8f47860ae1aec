#pragma once

// The memtable's node upserts grouped by label, for one version of the map:
// a label scan reads its own records instead of every node's. Kept with the
// map (shared by every copy), built on first use by one pass that reads each
// record's labels alone, and carried forward by each commit.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "storage/memtable/memtable.h"

namespace velk {

// What one task of a pass over the memtable's node upserts gathers for the
// label members: ids per label id in walk (id) order, and the upserts whose
// labels did not read.
struct LabelMembersPart {
  std::vector<std::vector<NodeId>> ids;
  std::vector<NodeId> unreadable;

  void add(const NodeId& id, const std::optional<std::vector<uint32_t>>& labels);
  // Appends the part of the walk that follows this one.
  void append(const LabelMembersPart& later);
};

// The node upserts of `tree` in key order; `node_entries` counts every node
// key, tombstones included.
std::vector<std::pair<NodeId, const MemtableEntry*>> memtable_node_upserts(const MemtableMap::Tree& tree,
                                                                         uint64_t& node_entries);

// Calls run(0) .. run(tasks - 1) on the pool and returns when all are done;
// tasks a pool that is shutting down drops run on this thread.
void run_upsert_tasks(size_t tasks, const std::function<bool(size_t)>& run);

class MemtableLabelMembers {
 public:
  // The members of `map` as it is now, built when the map keeps none for
  // this version.
  static std::shared_ptr<const MemtableLabelMembers> of(const MemtableMap& map);
  static std::shared_ptr<const MemtableLabelMembers> build(const MemtableMap::Tree& tree);
  // Members gathered elsewhere by a walk of `tree` that read each upsert's
  // labels as `build` does: ids per label id and the unreadable ids, each
  // ascending.
  static std::shared_ptr<const MemtableLabelMembers> assemble(const MemtableMap::Tree& tree, uint64_t node_entries,
                                                              uint64_t live_upserts,
                                                              std::vector<std::vector<NodeId>>&& ids,
                                                              std::vector<NodeId>&& unreadable);
  // Keeps `members` (which must describe the map as it is) for the readers
  // of `map`, as a first reader's build would.
  static void keep(const MemtableMap& map, std::shared_ptr<const MemtableLabelMembers> members);

  // After a commit turned the map `before` into `after` by `batch` (no node
  // record in it when `nodes` is false): the members kept for `before`
  // follow, and members of any other version are dropped.
  static void carry_forward(const MemtableMap::Tree& before, const MemtableMap& after, const StagedRecords& batch,
                            bool nodes);

  bool describes(const MemtableMap::Tree& tree) const { return tree_.same_root(tree); }
  // The upserts carrying the label id; null when none does.
  const NodeIdSet* with_label(uint32_t label_id) const {
    return label_id < by_label_.size() && !by_label_[label_id].empty() ? &by_label_[label_id] : nullptr;
  }
  // Upserts whose labels could not be read alone: every label scan decodes
  // them, as a walk would.
  const NodeIdSet& unreadable() const { return unreadable_; }
  // Label ids below this may have members.
  uint32_t label_slots() const { return static_cast<uint32_t>(by_label_.size()); }
  // Node keys of the map, tombstones included: what a walk would visit.
  uint64_t node_entries() const { return node_entries_; }
  // Node keys whose version is an upsert, readable or not.
  uint64_t live_upserts() const { return live_upserts_; }

 private:
  void add(const NodeId& id, const MemtableEntry* entry);
  void remove(const NodeId& id, const MemtableEntry* entry);

  // Held so that its root is not reused by another version.
  MemtableMap::Tree tree_;
  std::vector<NodeIdSet> by_label_;
  NodeIdSet unreadable_;
  uint64_t node_entries_ = 0;
  uint64_t live_upserts_ = 0;
};

}  // namespace velk
