// Reads the executor needs beyond plain scans and lookups: edge type names,
// limited node reads and label membership. With no label index sidecar in
// the manifest they answer from the memtable and the label scans.

#include <algorithm>
#include <set>

#include "core/profile.h"
#include "storage/manifest/manifest.h"
#include "storage/snapshot/id_bounds.h"
#include "storage/snapshot/snapshot.h"

namespace velk {

namespace {

// Edge types of one memtable map, skipping from one type to the next.
void collect_edge_types(const MemtableMap::Tree& map, std::set<std::string>& out) {
  auto cursor = map.range(pmap::Bound<MemKey>::included(MemKey::edge("", kMinId, kMinId)),
                          pmap::Bound<MemKey>::unbounded());
  while (auto item = cursor.next()) {
    const auto* e = item->first.if_edge();
    if (!e) continue;
    std::string type = e->edge_type;
    out.insert(type);
    cursor = map.range(pmap::Bound<MemKey>::excluded(MemKey::edge(std::move(type), kMaxId, kMaxId)),
                       pmap::Bound<MemKey>::unbounded());
  }
}

}  // namespace

StorageResult<std::vector<std::string>> Snapshot::edge_type_names() const {
  std::set<std::string> names;
  // Declared types are known even before their first edge.
  for (const auto& [name, def] : manifest().schema.edge_types) names.insert(name);
  collect_edge_types(memtable_map_.tree(), names);
  if (staged_map_) collect_edge_types(staged_map_->tree(), names);
  for (const SstDescriptor& d : manifest().ssts) {
    if ((d.kind == SstKind::EdgesFwd || d.kind == SstKind::EdgesInv) && !d.scope.empty()) names.insert(d.scope);
  }
  return std::vector<std::string>(names.begin(), names.end());
}

StorageResult<std::vector<StoredNode>> Snapshot::read_projected_memtable_nodes(
    std::optional<std::string_view> label, const std::vector<Predicate>& predicates,
    const std::optional<LabelSet>& names, uint64_t limit, const runtime::QueryContext* ctx) const {
  std::vector<StoredNode> out;
  auto keep = [&](StoredNode node) {
    if (label && !node.has_label(*label)) return false;
    if (!predicates::row_matches(node.properties, predicates)) return false;
    if (names) node_sst::retain_wanted_properties(node.properties, *names);
    out.push_back(std::move(node));
    return out.size() >= limit;
  };

  // Committed and staged node keys merged in id order; each id decoded once,
  // from its winning entry.
  const auto lo = pmap::Bound<MemKey>::included(MemKey::node(kMinId));
  const auto hi = pmap::Bound<MemKey>::included(MemKey::node(kMaxId));
  auto committed = memtable_map_.tree().range(lo, hi);
  std::optional<MemtableMap::Tree::Cursor> staged;
  if (staged_map_) staged.emplace(staged_map_->tree().range(lo, hi));
  auto next_id = [](auto& cursor) -> std::optional<NodeId> {
    if (auto item = cursor.next()) return item->first.as_node().id;
    return std::nullopt;
  };
  std::optional<NodeId> c = next_id(committed);
  std::optional<NodeId> s = staged ? next_id(*staged) : std::nullopt;
  uint64_t visited = 0;
  while (c || s) {
    NodeId id;
    if (c && (!s || *c <= *s)) {
      id = *c;
      if (s && *s == *c) s = next_id(*staged);
      c = next_id(committed);
    } else {
      id = *s;
      s = next_id(*staged);
    }
    if (ctx && (++visited % 1024) == 0 && ctx->deadline_passed()) {
      return std::unexpected(StorageError::timeout());
    }
    const MemtableEntry* e = memtable_get_node(id);
    if (!e || e->is_tombstone()) continue;
    profile::record("Snapshot::read_projected_node_properties.node", 0);
    if (keep(VELK_TRY(decode_memtable_node(id, *e)))) break;
  }
  return out;
}

}  // namespace velk
