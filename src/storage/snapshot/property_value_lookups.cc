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
#include "storage/memtable/memtable_claims.h"
#include "storage/snapshot/object_access.h"
#include "storage/snapshot/property_index_access.h"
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

using Candidates = std::set<NodeId>;

// The ids the memtable's equality registry lists for the text.
StorageResult<void> add_memtable_candidates(const Snapshot& snap, std::string_view label, std::string_view property,
                                            std::string_view text, Candidates& out) {
  auto registry = VELK_TRY(snap.memtable_nodes_by_property(label, property));
  const std::optional<std::string> key = property_equality_key(Value::str(std::string(text)));
  VELK_ASSERT(key.has_value(), "String values have an equality key");
  if (!registry) return {};
  if (const NodeIdSet* ids = registry->find(*key)) out.insert(ids->begin(), ids->end());
  return {};
}

// Whether an index failure lets the lookup scan instead; any other error
// ends it.
StorageResult<bool> index_unusable(StorageError e) {
  if (sidecar_error_allows_fallback(e)) return true;
  return std::unexpected(std::move(e));
}

// The candidates of one table's index for the text; false when the index
// cannot be used and the lookup must scan.
StorageResult<bool> add_table_candidates(const Snapshot& snap, const PropertyIndexDef& def, std::string_view text,
                                         Candidates& out) {
  const Value value = Value::str(std::string(text));
  if (def.kind == PropertyIndexKind::Unique) {
    const std::string keys[1] = {std::string(text)};
    auto found = snap.open_paged_unique_index(*def.unique, snap.object_path(def.unique->path), keys);
    if (!found) return !VELK_TRY(index_unusable(std::move(found).error()));
    if (auto it = found->find(text); it != found->end()) out.insert(it->second);
    return true;
  }
  const std::optional<std::string> key = equality_index_key(*def.equality, value);
  VELK_ASSERT(key.has_value(), "String values are supported by every equality encoding");
  const std::string keys[1] = {*key};
  auto found = snap.open_paged_equality_index(*def.equality, snap.object_path(def.equality->path), keys);
  if (!found) return !VELK_TRY(index_unusable(std::move(found).error()));
  if (auto it = found->find(*key); it != found->end()) out.insert(it->second.begin(), it->second.end());
  return true;
}

// The table positions that may hold the label, and whether the manifest
// lists any node table at all.
std::pair<std::vector<size_t>, bool> label_tables(const Snapshot& snap, std::string_view label) {
  std::vector<size_t> all = snap.label_sst_indices();
  all.erase(std::unique(all.begin(), all.end()), all.end());
  const bool any = !all.empty();
  return {retain_ssts_with_label(snap.manifest(), all, label), any};
}

}  // namespace

StorageResult<std::vector<StoredNode>> Snapshot::lookup_nodes_by_property(std::string_view label,
                                                                          std::string_view property,
                                                                          std::string_view text) const {
  profile::TimedScope timed("Snapshot::lookup_nodes_by_property");
  std::vector<StoredNode> out;
  auto keep_loaded = [&](const NodeId& id) -> StorageResult<void> {
    auto n = VELK_TRY(lookup_node(label, id));
    if (n && holds_text(*n, property, text)) out.push_back(std::move(*n));
    return {};
  };

  // The writer's unique index answers for good, even with nothing.
  if (auto ids = VELK_TRY(unique_index_lookup(label, property, Value::str(std::string(text))))) {
    for (const NodeId& id : *ids) VELK_TRY(keep_loaded(id));
    std::sort(out.begin(), out.end(), [](const StoredNode& a, const StoredNode& b) { return a.id < b.id; });
    return out;
  }

  const auto [positions, any_table] = label_tables(*this, label);
  (void)any_table;
  if (all_have_equality_sidecar(manifest(), positions, property)) {
    profile::TimedScope sidecar("Snapshot::lookup_nodes_by_property.sidecar");
    Candidates candidates;
    VELK_TRY(add_memtable_candidates(*this, label, property, text, candidates));
    bool usable = true;
    for (size_t p : positions) {
      const EqualityIndexDescriptor* d = first_usable_equality(manifest().ssts[p], property);
      VELK_ASSERT(d != nullptr, "all_have_sidecar guard");
      PropertyIndexDef def;
      def.kind = PropertyIndexKind::Equality;
      def.equality = d;
      if (!(usable = VELK_TRY(add_table_candidates(*this, def, text, candidates)))) break;
    }
    if (usable) {
      for (const NodeId& id : candidates) VELK_TRY(keep_loaded(id));
      return out;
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
  auto best_of = [&](const std::vector<NodeId>& ids) -> StorageResult<Answer> {
    Answer best;
    for (const NodeId& id : ids) {
      auto n = VELK_TRY(lookup_node(label, id));
      if (n && holds_text(*n, property, text) && (!best || wins_over(*n, *best))) best = std::move(n);
    }
    return best;
  };

  if (auto ids = VELK_TRY(unique_index_lookup(label, property, Value::str(std::string(text))))) {
    return best_of(*ids);
  }

  const std::optional<uint64_t> generation =
      memtable_ ? std::optional<uint64_t>(memtable_generation_.value_or(memtable_->generation())) : std::nullopt;
  if (generation) {
    if (auto cached = memtable_->cached_property_lookup(label, property, *generation)) {
      auto it = cached->find(text);
      if (it == cached->end()) return Answer();
      // The map was built by a scan of this same generation.
      return lookup_node(label, it->second);
    }
  }

  const auto [positions, any_table] = label_tables(*this, label);
  if (any_table) {
    if (auto defs = property_index_defs_for_ssts(manifest(), positions, label, property)) {
      profile::TimedScope sidecar("Snapshot::lookup_node_by_property.sidecar");
      Candidates candidates;
      VELK_TRY(add_memtable_candidates(*this, label, property, text, candidates));
      bool usable = true;
      for (const PropertyIndexDef& def : *defs) {
        if (!(usable = VELK_TRY(add_table_candidates(*this, def, text, candidates)))) break;
      }
      if (usable) return best_of(std::vector<NodeId>(candidates.begin(), candidates.end()));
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
  if (generation) memtable_->store_property_lookup(label, property, std::move(by_text), *generation);
  return found;
}

}  // namespace velk
