// Node counts of a snapshot: the memtable's per-generation count cell, the
// node tables' metadata, and a scan that fills the cell for every label at
// once.

#include "core/profile.h"
#include "storage/memtable/memtable_label_members.h"
#include "storage/snapshot/snapshot.h"

namespace velk {

namespace {

// The cell can be stored into only when it belongs to the snapshot's view.
void store_counts(const Snapshot& snap, uint64_t total, PerLabelCounts per_label) {
  if (snap.memtable_count_cell()) {
    MemtableIndexState::store_count(*snap.memtable_count_cell(), total, std::move(per_label));
  } else if (snap.memtable() && snap.memtable_generation()) {
    snap.memtable()->cache_count(*snap.memtable_generation(), total, std::move(per_label));
  }
}

// Every label's count from the memtable's label members, when the
// memtable holds every node (no node table) and every record's labels read
// alone: the members are built once per map version and carried by
// commits, where a scan would decode every node.
std::optional<std::pair<uint64_t, PerLabelCounts>> counts_from_label_members(const Snapshot& snap) {
  if (!snap.label_sst_indices().empty()) return std::nullopt;
  const auto members = MemtableLabelMembers::of(snap.memtable_map());
  if (!members->unreadable().empty()) return std::nullopt;
  PerLabelCounts per_label;
  const LabelDict& dict = snap.label_dict();
  for (uint32_t l = 0; l < members->label_slots(); ++l) {
    const NodeIdSet* with = members->with_label(l);
    if (!with) continue;
    // An id the dictionary does not name is no label of the node's, as a
    // decode would read it.
    if (auto name = dict.name(l)) per_label.emplace(std::string(*name), with->size());
  }
  return std::pair(members->live_upserts(), std::move(per_label));
}

}  // namespace

StorageResult<uint64_t> Snapshot::count_nodes(std::optional<std::string_view> label,
                                              const runtime::QueryContext* ctx) const {
  // Staged nodes must count, and nothing uncommitted may reach the shared
  // cell: a write snapshot with a staged overlay counts by scan alone.
  const bool staged = staged_map_ && !staged_map_->empty();
  const bool view = !staged && memtable_ && memtable_generation_;
  if (label && label->empty()) label.reset();

  if (view && count_cell_) {
    CountLookup hit = MemtableIndexState::cached_count(*count_cell_, label);
    if (hit.hit) {
      profile::record("Snapshot::count_nodes.cache", 0);
      return hit.count;
    }
  }

  if (!staged) {
    if (auto c = label_count_from_metadata(label)) {
      profile::record("Snapshot::count_nodes.metadata", 0);
      if (view) {
        if (auto total = label_count_from_metadata(std::nullopt)) {
          PerLabelCounts per_label;
          bool complete = true;
          for (const std::string& name : label_names()) {
            auto n = label_count_from_metadata(std::string_view(name));
            if (!n) {
              complete = false;
              break;
            }
            if (*n != 0) per_label.emplace(name, *n);
          }
          if (complete) store_counts(*this, *total, std::move(per_label));
        }
      }
      return *c;
    }
  }

  profile::TimedScope timed("Snapshot::count_nodes.reconcile");
  const std::optional<std::vector<std::string>> no_properties = std::vector<std::string>{};
  if (view) {
    if (auto counted = counts_from_label_members(*this)) {
      profile::record("Snapshot::count_nodes.label_members", 0);
      auto& [total, per_label] = *counted;
      uint64_t result = total;
      if (label) {
        auto it = per_label.find(*label);
        result = it == per_label.end() ? 0 : it->second;
      }
      store_counts(*this, total, std::move(per_label));
      return result;
    }
    auto nodes = VELK_TRY(scan_all_nodes(no_properties, {}, ctx));
    PerLabelCounts per_label;
    for (const StoredNode& n : nodes) {
      for (const std::string& l : n.labels) ++per_label[l];
    }
    uint64_t result = nodes.size();
    if (label) {
      auto it = per_label.find(*label);
      result = it == per_label.end() ? 0 : it->second;
    }
    store_counts(*this, nodes.size(), std::move(per_label));
    return result;
  }
  if (label) return static_cast<uint64_t>(VELK_TRY(scan_label_nodes(*label, no_properties, {}, ctx)).size());
  return static_cast<uint64_t>(VELK_TRY(scan_all_nodes(no_properties, {}, ctx)).size());
}

}  // namespace velk
