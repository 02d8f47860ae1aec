// Edge reads of a snapshot: per node and direction, per edge type, sorted
// partners and batched point lookups. The memtable is read before any
// table, and the newest LSN wins.

#include <algorithm>
#include <iterator>
#include <vector>

#include "core/profile.h"
#include "storage/cache_base/cache_config.h"
#include "storage/memtable/memtable_adjacency.h"
#include "storage/snapshot/id_bounds.h"
#include "storage/snapshot/snapshot.h"
#include "storage/snapshot/table_seam.h"
#include "storage/record/write_record.h"

namespace velk {

namespace {

StorageResult<PropertyMap> edge_properties(const MemtableEntry& e) {
  auto rec = EdgeWriteRecord::from_json(*e.payload);
  if (!rec) return std::unexpected(StorageError(rec.error()));
  return std::move(rec->properties);
}

// Every memtable edge of the type, committed then staged.
MemtableChainIter edges_of_type(const Snapshot& snap, std::string_view edge_type) {
  std::string type(edge_type);
  const MemtableMap* staged = snap.staged_map();
  return MemtableChainIter(snap.memtable_map().tree(), staged ? &staged->tree() : nullptr,
                           MemKey::edge(type, kMinId, kMinId),
                           MemKey::edge(type, kMaxId, kMaxId));
}

}  // namespace

StorageResult<std::vector<EdgeRecord>> Snapshot::edges(std::string_view edge_type, const NodeId& node,
                                                       EdgeDirection direction) const {
  if (cache_config::adjacency_enabled() && adjacency_cache_) return edge_lookup_via_csr(edge_type, node, direction);
  return edge_lookup_via_sst(edge_type, node, direction);
}

namespace {

// The memtable's versions of the node's edges, committed then staged.
StorageResult<EdgeVersionMap> memtable_edge_versions(const Snapshot& snap, std::string_view edge_type,
                                                     const NodeId& node, EdgeDirection direction) {
  const bool out = direction == EdgeDirection::Outgoing;
  EdgeVersionMap versions;
  auto it = snap.memtable_edge_iter(edge_type, node, direction);
  while (auto item = it.next()) {
    const auto* k = item->first.if_edge();
    if (!k || k->edge_type != edge_type || (out ? k->src : k->dst) != node) continue;
    const MemtableEntry& e = item->second;
    std::optional<EdgeRecord> version;
    if (!e.is_tombstone()) version = EdgeRecord{k->edge_type, k->src, k->dst, VELK_TRY(edge_properties(e)), e.lsn};
    record_if_newer(versions, out ? k->dst : k->src, e.lsn, std::move(version));
  }
  return versions;
}

std::vector<EdgeRecord> live_edges(EdgeVersionMap& versions) {
  std::vector<EdgeRecord> result;
  for (auto& [partner, v] : versions) {
    if (v.second) result.push_back(std::move(*v.second));
  }
  return result;
}

}  // namespace

StorageResult<std::vector<EdgeRecord>> Snapshot::edge_lookup_via_sst(std::string_view edge_type, const NodeId& node,
                                                                     EdgeDirection direction) const {
  profile::TimedScope timed("Snapshot::edge_lookup_via_sst");
  EdgeVersionMap versions = VELK_TRY(memtable_edge_versions(*this, edge_type, node, direction));
  VELK_TRY(table_reads::merge_edge_versions(*this, edge_type, node, direction, versions));
  return live_edges(versions);
}

StorageResult<std::vector<EdgeRecord>> Snapshot::edge_lookup_via_csr(std::string_view edge_type, const NodeId& node,
                                                                     EdgeDirection direction) const {
  profile::TimedScope timed("Snapshot::edge_lookup_via_csr");
  // Memtable first: on equal LSNs its version, with properties, stays.
  EdgeVersionMap versions = VELK_TRY(memtable_edge_versions(*this, edge_type, node, direction));
  return table_reads::overlay_adjacency(*this, edge_type, node, direction, versions);
}

StorageResult<std::vector<EdgeRecord>> Snapshot::scan_edge_type(std::string_view edge_type,
                                                                const runtime::QueryContext* ctx) const {
  EdgePairMap edges;
  auto it = edges_of_type(*this, edge_type);
  uint64_t walked = 0;
  while (auto item = it.next()) {
    if (++walked % 4096 == 0) VELK_TRY(check_stop(ctx));
    const auto& k = item->first.as_edge();
    const MemtableEntry& e = item->second;
    std::optional<EdgeRecord> version;
    if (!e.is_tombstone()) version = EdgeRecord{k.edge_type, k.src, k.dst, VELK_TRY(edge_properties(e)), e.lsn};
    record_if_newer(edges, EdgePointKey{k.src, k.dst}, e.lsn, std::move(version));
  }
  const auto positions = table_reads::indexed_tables(*this, SstKind::EdgesFwd, edge_type);
  VELK_TRY(table_reads::merge_edge_type_rows(*this, edge_type, positions, edges, ctx));
  std::vector<EdgeRecord> result;
  for (auto& [key, v] : edges) {
    if (v.second) result.push_back(std::move(*v.second));
  }
  return result;
}

StorageResult<uint64_t> Snapshot::count_edges_of_type(std::string_view edge_type,
                                                      const runtime::QueryContext* ctx) const {
  const auto positions = table_reads::indexed_tables(*this, SstKind::EdgesFwd, edge_type);
  auto walk = [&] {
    EdgeLiveMap edges;
    auto it = edges_of_type(*this, edge_type);
    while (auto item = it.next()) {
      const auto& k = item->first.as_edge();
      record_if_newer(edges, EdgePointKey{k.src, k.dst}, item->second.lsn, !item->second.is_tombstone());
    }
    return edges;
  };
  auto live_count = [](const EdgeLiveMap& edges) {
    return static_cast<uint64_t>(
        std::count_if(edges.begin(), edges.end(), [](const auto& kv) { return kv.second.second; }));
  };

  if (positions.size() <= 1) {
    EdgeLiveMap edges = walk();
    if (positions.empty()) return live_count(edges);
    const SstDescriptor& d = manifest().ssts[positions.front()];
    if (const auto* st = std::get_if<kind_stats::EdgesStats>(&d.kind_specific.value)) {
      // The table's own statistics, corrected by what the memtable changes.
      const uint64_t base = d.row_count > st->tombstone_count ? d.row_count - st->tombstone_count : 0;
      if (edges.empty()) return base;
      int64_t delta = 0;
      for (const auto& [key, v] : edges) {
        const bool table_live = VELK_TRY(table_reads::table_holds_live_edge(*this, positions.front(), key));
        if (v.second && !table_live) delta += 1;
        if (!v.second && table_live) delta -= 1;
      }
      if (delta < 0 && static_cast<uint64_t>(-delta) >= base) return uint64_t{0};
      return delta < 0 ? base - static_cast<uint64_t>(-delta) : base + static_cast<uint64_t>(delta);
    }
  }
  EdgeLiveMap edges = walk();
  VELK_TRY(table_reads::merge_edge_type_liveness(*this, positions, edges, ctx));
  return live_count(edges);
}

std::vector<NodeId> live_partners(std::vector<PartnerVersion>& versions) {
  auto by_partner = [](const PartnerVersion& a, const PartnerVersion& b) { return a.partner < b.partner; };
  // Stable: the versions of one partner stay in the order they were met.
  if (!std::is_sorted(versions.begin(), versions.end(), by_partner)) {
    std::stable_sort(versions.begin(), versions.end(), by_partner);
  }
  std::vector<NodeId> result;
  result.reserve(versions.size());
  for (size_t i = 0; i < versions.size();) {
    size_t best = i;
    size_t j = i + 1;
    for (; j < versions.size() && versions[j].partner == versions[i].partner; ++j) {
      if (versions[j].lsn > versions[best].lsn) best = j;
    }
    if (versions[best].live) result.push_back(versions[i].partner);
    i = j;
  }
  return result;
}

StorageResult<std::vector<NodeId>> Snapshot::sorted_partners(const NodeId& node, std::string_view edge_type,
                                                             EdgeDirection direction, bool tables_only) const {
  profile::TimedScope timed("Snapshot::sorted_partners");
  const bool out = direction == EdgeDirection::Outgoing;
  if (!reader_limits_.simple_expand) return sorted_partners_flat(node, edge_type, direction, tables_only);
  PartnerMap partners;
  if (const MemtableAdjacency* a = memtable_adjacency()) {
    VELK_TRY(table_reads::merge_partners(*this, node, edge_type, direction, tables_only, partners));
    std::span<const MemtableAdjacency::Partner> mem;
    const auto type = a->find_type(edge_type);
    const uint32_t at = a->find(node);
    if (type && at != MemtableAdjacency::kNone) mem = a->partners(*type, at, out);
    std::vector<NodeId> result;
    if (partners.empty()) {
      result.reserve(mem.size());
      for (const auto& p : mem) {
        if (p.live) result.push_back(a->id(p.node));
      }
      return result;
    }
    // The memtable's version wins over a table's of the same LSN.
    for (const auto& p : mem) {
      auto [it, fresh] = partners.try_emplace(a->id(p.node), p.lsn, p.live);
      if (!fresh && it->second.first <= p.lsn) it->second = {p.lsn, p.live};
    }
    for (const auto& [partner, v] : partners) {
      if (v.second) result.push_back(partner);
    }
    return result;
  }
  auto it = memtable_edge_iter(edge_type, node, direction);
  while (auto item = it.next()) {
    const auto* k = item->first.if_edge();
    if (!k || k->edge_type != edge_type || (out ? k->src : k->dst) != node) continue;
    record_if_newer(partners, out ? k->dst : k->src, item->second.lsn, !item->second.is_tombstone());
  }
  VELK_TRY(table_reads::merge_partners(*this, node, edge_type, direction, tables_only, partners));
  std::vector<NodeId> result;
  for (const auto& [partner, v] : partners) {
    if (v.second) result.push_back(partner);
  }
  return result;
}

StorageResult<std::vector<NodeId>> Snapshot::sorted_partners_flat(const NodeId& node, std::string_view edge_type,
                                                                  EdgeDirection direction, bool tables_only) const {
  const bool out = direction == EdgeDirection::Outgoing;
  // Memtable versions first: on equal LSNs the memtable's stays, as the
  // first met.
  std::vector<PartnerVersion> versions;
  if (const MemtableAdjacency* a = memtable_adjacency()) {
    std::span<const MemtableAdjacency::Partner> mem;
    const auto type = a->find_type(edge_type);
    const uint32_t at = a->find(node);
    if (type && at != MemtableAdjacency::kNone) mem = a->partners(*type, at, out);
    versions.reserve(mem.size());
    for (const auto& p : mem) versions.push_back(PartnerVersion{a->id(p.node), p.lsn, p.live});
    VELK_TRY(table_reads::append_partners(*this, node, edge_type, direction, tables_only, versions));
    if (versions.size() == mem.size()) {
      // The memtable alone, in its own order.
      std::vector<NodeId> result;
      result.reserve(mem.size());
      for (const auto& p : mem) {
        if (p.live) result.push_back(a->id(p.node));
      }
      return result;
    }
    return live_partners(versions);
  }
  auto it = memtable_edge_iter(edge_type, node, direction);
  if (tables_only && !(staged_map_ && !staged_map_->empty()) && !far_ends_probed() &&
      edges_only_in_memtable(edge_type)) {
    // One map holds every version, one per partner and in partner order.
    std::vector<NodeId> result;
    while (auto item = it.next()) {
      const auto* k = item->first.if_edge();
      if (!k || k->edge_type != edge_type || (out ? k->src : k->dst) != node) continue;
      if (!item->second.is_tombstone()) result.push_back(out ? k->dst : k->src);
    }
    return result;
  }
  while (auto item = it.next()) {
    const auto* k = item->first.if_edge();
    if (!k || k->edge_type != edge_type || (out ? k->src : k->dst) != node) continue;
    versions.push_back(PartnerVersion{out ? k->dst : k->src, item->second.lsn, !item->second.is_tombstone()});
  }
  VELK_TRY(table_reads::append_partners(*this, node, edge_type, direction, tables_only, versions));
  return live_partners(versions);
}

StorageResult<EdgePointResults> Snapshot::batch_edge_point_lookup_via_sst(std::string_view edge_type,
                                                                          std::span<const EdgePointKey> keys,
                                                                          bool with_properties) const {
  profile::TimedScope timed("Snapshot::batch_edge_point_lookup_via_sst");
  if (keys.empty()) return EdgePointResults{};

  // The keys go in in ascending order, each at the end of the map, and every
  // key keeps its entry's position for the answers.
  table_reads::EdgePointVersions versions;
  std::vector<uint32_t> order(keys.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  if (!std::is_sorted(keys.begin(), keys.end())) {
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
  }
  std::vector<table_reads::EdgePointVersions::iterator> slots(keys.size());
  for (uint32_t i : order) {
    if (versions.empty() || std::prev(versions.end())->first != keys[i]) {
      versions.emplace_hint(versions.end(), keys[i], std::nullopt);
    }
    slots[i] = std::prev(versions.end());
  }
  const std::string type(edge_type);
  for (auto& [key, version] : versions) {
    const MemKey mk = MemKey::edge(type, key.src, key.dst);
    const MemtableEntry* committed = memtable_map_.get(mk);
    const MemtableEntry* staged = staged_map_ ? staged_map_->get(mk) : nullptr;
    const MemtableEntry* e = committed && staged ? (staged->lsn < committed->lsn ? committed : staged)
                                                 : (staged ? staged : committed);
    if (!e) continue;
    std::optional<PropertyMap> props;
    if (!e->is_tombstone()) props = with_properties ? VELK_TRY(edge_properties(*e)) : PropertyMap{};
    version.emplace(e->lsn, std::move(props));
  }
  VELK_TRY(table_reads::merge_edge_points(*this, edge_type, with_properties, versions));

  EdgePointResults out;
  out.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    const EdgePointKey& key = keys[i];
    const auto& v = slots[i]->second;
    if (v && v->second) {
      out.push_back(EdgeRecord{type, key.src, key.dst, *v->second, v->first});
    } else {
      out.emplace_back();
    }
  }
  return out;
}

StorageResult<std::optional<EdgeRecord>> Snapshot::lookup_edge(std::string_view edge_type, const NodeId& src,
                                                               const NodeId& dst) const {
  const EdgePointKey key{src, dst};
  auto r = VELK_TRY(batch_edge_point_lookup_via_sst(edge_type, std::span(&key, 1), true));
  return std::move(r.back());
}

StorageResult<bool> Snapshot::edge_point_lookup(std::string_view edge_type, const NodeId& src,
                                                const NodeId& dst) const {
  const EdgePointKey key{src, dst};
  auto r = VELK_TRY(batch_edge_point_lookup_via_sst(edge_type, std::span(&key, 1), false));
  return r.back().has_value();
}

}  // namespace velk
