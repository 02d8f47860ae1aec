// Node lookups of one label by a text property value. Candidates come, in
// this order of preference, from the writer's unique index (write snapshots
// with staged node writes), from the memtable's equality registry together
// with the node tables' indexes (only when every table of the label has
// one), or from a scan of the label. Index candidates are loaded again and
// their newest version re-tested, so stale entries, later overwrites and
// tombstones never show.

#include <algorithm>
#include <set>

#include "core/profile.h"
#include "storage/manifest/manifest.h"
#include "storage/snapshot/property_candidates.h"
#include "storage/snapshot/snapshot.h"

namespace velk {

namespace {

bool holds_text(const StoredNode& n, std::string_view property, std::string_view text) {
  const Value* v = n.properties.get(property);
  const std::string* s = v ? v->as_str() : nullptr;
  return s && *s == text;
}

// Of several nodes holding one value: the highest LSN, then the smaller id.
bool wins_over(const StoredNode& a, const StoredNode& b) { return a.lsn > b.lsn || (a.lsn == b.lsn && a.id < b.id); }

PropertyCandidates one_text(std::string_view text) {
  PropertyCandidates c;
  c.try_emplace(std::string(text));
  return c;
}

const std::set<NodeId>& ids_of(const PropertyCandidates& c) { return c.begin()->second; }

}  // namespace

StorageResult<std::vector<StoredNode>> Snapshot::lookup_nodes_by_property(std::string_view label,
                                                                          std::string_view property,
                                                                          std::string_view text) const {
  profile::TimedScope timed("Snapshot::lookup_nodes_by_property");
  std::vector<StoredNode> out;
  auto keep_loaded = [&](const std::set<NodeId>& ids) -> StorageResult<std::vector<StoredNode>> {
    for (const NodeId& id : ids) {
      auto n = VELK_TRY(lookup_node(label, id));
      if (n && holds_text(*n, property, text)) out.push_back(std::move(*n));
    }
    return std::move(out);
  };

  // The writer's unique index answers for good, even with nothing.
  PropertyCandidates candidates = one_text(text);
  if (VELK_TRY(gather_from_unique_index(*this, label, property, candidates))) return keep_loaded(ids_of(candidates));

  // No table states that it holds no node at all, so the empty label (every
  // node) has no index coverage and scans.
  const std::vector<size_t> positions = retain_ssts_with_label(manifest(), node_positions(*this), label);
  if (!label.empty() && all_have_equality_sidecar(manifest(), positions, property)) {
    profile::TimedScope sidecar("Snapshot::lookup_nodes_by_property.sidecar");
    std::vector<PropertyIndexDef> defs;
    for (size_t p : positions) {
      const EqualityIndexDescriptor* d = first_usable_equality(manifest().ssts[p], property);
      VELK_ASSERT(d != nullptr, "all_have_sidecar guard");
      defs.push_back(PropertyIndexDef{PropertyIndexKind::Equality, nullptr, d});
    }
    if (VELK_TRY(gather_from_indexes(*this, label, property, positions, defs, candidates)) == Gathered::Complete) {
      return keep_loaded(ids_of(candidates));
    }
  }

  for (auto& n : VELK_TRY(scan_label(label))) {
    if (holds_text(n, property, text)) out.push_back(std::move(n));
  }
  return out;
}

StorageResult<std::optional<StoredNode>> Snapshot::lookup_node_by_property(std::string_view label,
                                                                           std::string_view property,
                                                                           std::string_view text) const {
  using Answer = std::optional<StoredNode>;
  profile::TimedScope timed("Snapshot::lookup_node_by_property");
  auto best_of = [&](const std::set<NodeId>& ids) -> StorageResult<Answer> {
    Answer best;
    for (const NodeId& id : ids) {
      auto n = VELK_TRY(lookup_node(label, id));
      if (n && holds_text(*n, property, text) && (!best || wins_over(*n, *best))) best = std::move(n);
    }
    return best;
  };

  PropertyCandidates candidates = one_text(text);
  if (VELK_TRY(gather_from_unique_index(*this, label, property, candidates))) return best_of(ids_of(candidates));

  // The per-generation map needs the memtable view; a write snapshot with
  // staged nodes has none.
  const uint64_t generation = memtable_ ? memtable_generation_.value_or(memtable_->generation()) : 0;
  if (memtable_) {
    if (auto cached = memtable_->cached_property_lookup(label, property, generation)) {
      auto it = cached->find(text);
      if (it == cached->end()) return Answer();
      // The map was built by a scan of this same generation.
      return lookup_node(label, it->second);
    }
  }

  const std::vector<size_t> all = node_positions(*this);
  const std::vector<size_t> positions = retain_ssts_with_label(manifest(), all, label);
  if (!all.empty() && !label.empty()) {
    if (auto defs = property_index_defs_for_ssts(manifest(), positions, label, property)) {
      profile::TimedScope sidecar("Snapshot::lookup_node_by_property.sidecar");
      if (VELK_TRY(gather_from_indexes(*this, label, property, positions, *defs, candidates)) == Gathered::Complete) {
        return best_of(ids_of(candidates));
      }
    }
  }

  // The scan answers with the last match in id order and, in the same pass,
  // fills the memtable's map of every text of the property.
  std::vector<StoredNode> nodes = VELK_TRY(scan_label(label));
  auto by_text = std::make_shared<PropertyLookup>();
  by_text->reserve(nodes.size());
  Answer found;
  for (auto& n : nodes) {
    const Value* v = n.properties.get(property);
    const std::string* s = v ? v->as_str() : nullptr;
    if (!s) continue;
    (*by_text)[*s] = n.id;
    if (*s == text) found = std::move(n);
  }
  if (memtable_) memtable_->store_property_lookup(label, property, std::move(by_text), generation);
  return found;
}

}  // namespace velk
