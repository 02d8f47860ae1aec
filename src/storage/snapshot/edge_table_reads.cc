// The table side of the snapshot's edge reads: per-node lookups through the
// paged readers, whole-table scans and counts, sorted partners, batched
// edge point lookups and the adjacency overlay. A table kept decoded
// (decoded_edge_tables.h) answers one key from memory; any other table
// consulted for one key is first asked through its bloom sidecar.

#include <algorithm>

#include <fmt/format.h>

#include "core/env.h"
#include "core/env_version.h"
#include "core/profile.h"
#include "storage/cache_base/cache_config.h"
#include "storage/manifest/manifest.h"
#include "storage/manifest_store/sst_index.h"
#include "storage/snapshot/decoded_edge_tables.h"
#include "storage/snapshot/edge_reader_cache.h"
#include "storage/snapshot/snapshot.h"
#include "storage/snapshot/table_seam.h"
#include "storage/snapshot/adjacency_cache.h"
#include "storage/sst/edges/decoded_edge_table.h"
#include "storage/sst/edges/edge_table_identity.h"
#include "storage/sst/edges/paged_edge_reader.h"
#include "storage/sst/nodes/node_sst_decode.h"

namespace velk {

namespace {

constexpr std::string_view kOverflowColumn = "__overflow_json";

SstKind kind_of(EdgeDirection direction) {
  return direction == EdgeDirection::Outgoing ? SstKind::EdgesFwd : SstKind::EdgesInv;
}

std::vector<size_t> candidates(const Snapshot& snap, SstKind kind, std::string_view edge_type, const NodeId& node) {
  if (const auto& index = snap.manifest_state().sst_index) {
    return manifest::candidate_ssts_for_key(*index, kind, edge_type, node);
  }
  return table_reads::tables_holding_key(snap.manifest(), kind, edge_type, node);
}

std::vector<std::string> declared_properties(const Snapshot& snap, std::string_view edge_type) {
  std::vector<std::string> names;
  const auto& types = snap.manifest().schema.edge_types;
  if (auto it = types.find(edge_type); it != types.end()) {
    for (const PropertyDef& p : it->second.properties) names.push_back(p.name);
  }
  return names;
}

// The property columns of rows [start, end): the overflow column when the
// table has it, and each declared column the table stores.
struct RowColumns {
  std::optional<std::vector<PropertyRow>> overflow;
  std::vector<EdgePropertyColumn> typed;

  StorageResult<PropertyMap> properties(size_t row) const {
    std::optional<std::string_view> text;
    if (overflow && row < overflow->size() && (*overflow)[row]) text = *(*overflow)[row];
    return properties_from_json_text(text, typed, row);
  }
};

StorageResult<RowColumns> read_rows(const PagedEdgeReader& reader, std::span<const std::string> declared,
                                    uint64_t start, uint64_t end) {
  RowColumns c;
  c.overflow = VELK_TRY(reader.read_property_rows(kOverflowColumn, start, end));
  for (const std::string& name : declared) {
    auto rows = VELK_TRY(reader.read_property_rows(name, start, end));
    if (rows) c.typed.push_back(EdgePropertyColumn{name, std::move(*rows)});
  }
  return c;
}

StorageResult<RowColumns> whole_columns(const EdgeSstReader& reader, std::span<const std::string> declared) {
  RowColumns c;
  c.overflow = VELK_TRY(reader.property_column(kOverflowColumn));
  for (const std::string& name : declared) {
    auto rows = VELK_TRY(reader.property_column(name));
    if (rows) c.typed.push_back(EdgePropertyColumn{name, std::move(*rows)});
  }
  return c;
}

// A whole table, opened; damage is reported under the object's path.
StorageResult<std::shared_ptr<const EdgeSstReader>> open_whole(const Snapshot& snap, const SstDescriptor& d,
                                                               const runtime::QueryContext* ctx) {
  Bytes bytes = VELK_TRY(snap.get_object_within_deadline(d, ctx));
  const uint64_t size = bytes.size();
  auto reader = EdgeSstReader::open(std::move(bytes));
  if (!reader) return std::unexpected(with_object_path(std::move(reader).error(), snap.object_path(d.path)));
  VELK_TRY(check_edge_table_identity(d, size, (*reader)->footer(), snap.object_path(d.path)));
  return std::move(*reader);
}

// The table's paged reader, once it has shown to be the table `d` names.
StorageResult<std::shared_ptr<const PagedEdgeReader>> paged_reader(const Snapshot& snap, const SstDescriptor& d) {
  const std::string path = snap.object_path(d.path);
  auto reader = VELK_TRY(snap.fetch_paged_edge_reader(path));
  VELK_TRY(check_edge_table_identity(d, reader->object_size(), reader->footer(), path));
  return reader;
}

template <class T>
StorageResult<T> at_path(StorageResult<T> r, const Snapshot& snap, const SstDescriptor& d) {
  if (!r) return std::unexpected(with_object_path(std::move(r).error(), snap.object_path(d.path)));
  return r;
}

// VELKDB_PARTNERS_WITH_LSNS=1 reads a key's LSNs from its table even when
// one table alone holds versions of its edges (the road the partner reads
// without them are tested against).
constexpr const char* kPartnersWithLsnsVar = "VELKDB_PARTNERS_WITH_LSNS";

// The node's edge rows in every candidate table, in candidate order:
// `fn(descriptor, decoded table or none, rows)`. A table kept decoded
// answers from memory; others are first asked through their bloom sidecar,
// then read by page. With `alone` the caller holds no other version of the
// node's edges: when one table is a candidate, its page reads then skip
// the LSNs, which the rows give as 0.
template <class Fn>
StorageResult<void> for_each_key_rows(const Snapshot& snap, std::string_view edge_type, const NodeId& node,
                                      EdgeDirection direction, Fn&& fn, bool alone = false) {
  const std::vector<size_t> tables = candidates(snap, kind_of(direction), edge_type, node);
  const bool without_lsns =
      alone && tables.size() == 1 && !env::per_environment([] { return env::switch_on(kPartnersWithLsnsVar); });
  for (size_t p : tables) {
    const SstDescriptor& d = snap.manifest().ssts[p];
    if (auto table = VELK_TRY(table_reads::decoded_edge_table(snap, d))) {
      if (auto rows = table->find(node.bytes())) VELK_TRY(fn(d, table.get(), *rows));
      continue;
    }
    if (!VELK_TRY(snap.bloom_may_contain(d, node.bytes()))) continue;
    auto reader = VELK_TRY(paged_reader(snap, d));
    auto md = VELK_TRY(without_lsns ? reader->edge_metadata_without_lsns(node.bytes())
                                    : reader->edge_metadata(node.bytes()));
    if (md) VELK_TRY(fn(d, nullptr, EdgeKeyRows::of(*md)));
  }
  return {};
}

}  // namespace

StorageResult<std::shared_ptr<const PagedEdgeReader>> Snapshot::fetch_paged_edge_reader(std::string_view path) const {
  profile::TimedScope timed("Snapshot::fetch_paged_edge_reader");
  std::string key(path);
  if (auto hit = edge_reader_cache().lookup(key)) return hit;
  const ObjectPath parsed = ObjectPath::from_text(key);
  auto meta = store_.store->head(parsed);
  if (!meta) return std::unexpected(StorageError(std::move(meta).error()));
  if (meta->location.as_str() != parsed.as_str()) {
    return std::unexpected(StorageError::corrupted(
        parsed.as_str(), fmt::format("edge HEAD returned metadata for unexpected location {}", meta->location.as_str())));
  }
  auto source = VELK_TRY(PinnedObjectRangeSource::open(store_.store, std::move(*meta)));
  auto reader = VELK_TRY(PagedEdgeReader::open(std::move(source)));
  uint64_t charge = reader->estimated_bytes();
  for (uint64_t add : {uint64_t{256}, uint64_t{key.size()}}) {
    charge = __builtin_add_overflow(charge, add, &charge) ? UINT64_MAX : charge;
  }
  edge_reader_cache().admit(std::move(key), reader, charge);
  return reader;
}

namespace table_reads {

StorageResult<std::vector<EdgeRecord>> overlay_adjacency(const Snapshot& snap, std::string_view edge_type,
                                                         const NodeId& node, EdgeDirection direction,
                                                         EdgeVersionMap& versions) {
  auto adjacency = VELK_TRY(snap.adjacency_cache()->get_or_build(snap, edge_type, direction));
  const auto n = adjacency->neighbors(node);
  const size_t count = n ? n->partners.size() : 0;
  const bool out = direction == EdgeDirection::Outgoing;
  std::vector<EdgeRecord> result;
  result.reserve(versions.size() + count);
  auto table_edge = [&](size_t i) {
    if (n->tombstones[i]) return;
    const NodeId& partner = n->partners[i];
    result.push_back(EdgeRecord{std::string(edge_type), out ? node : partner, out ? partner : node, {}, n->lsns[i]});
  };
  auto memtable_edge = [&](EdgeVersionMap::value_type& v) {
    if (v.second.second) result.push_back(std::move(*v.second.second));
  };
  // Both sides ascend by partner: one merge walk, no map of the node's edges.
  auto it = versions.begin();
  size_t i = 0;
  while (it != versions.end() || i < count) {
    if (i == count || (it != versions.end() && it->first < n->partners[i])) {
      memtable_edge(*it++);
    } else if (it == versions.end() || n->partners[i] < it->first) {
      table_edge(i++);
    } else {
      if (n->lsns[i] > it->second.first) {
        table_edge(i);
      } else {
        memtable_edge(*it);
      }
      ++it;
      ++i;
    }
  }
  return result;
}

StorageResult<void> merge_edge_versions(const Snapshot& snap, std::string_view edge_type, const NodeId& node,
                                        EdgeDirection direction, EdgeVersionMap& versions) {
  const bool out = direction == EdgeDirection::Outgoing;
  const auto declared = declared_properties(snap, edge_type);
  return for_each_key_rows(snap, edge_type, node, direction, [&](const SstDescriptor& d, const DecodedEdgeTable* table,
                                                                  const EdgeKeyRows& md) -> StorageResult<void> {
    const uint64_t count = md.partners.size();
    uint64_t end;
    if (__builtin_add_overflow(md.first_ordinal, count, &end)) {
      return std::unexpected(StorageError::invariant("edge lookup row range overflows u64"));
    }
    // A decoded table without property columns needs no reader at all.
    RowColumns columns;
    if (md.any_live() && (!table || table->has_property_columns())) {
      auto reader = VELK_TRY(paged_reader(snap, d));
      columns = VELK_TRY(read_rows(*reader, declared, md.first_ordinal, end));
    }
    for (size_t j = 0; j < count; ++j) {
      const NodeId partner(md.partners[j]);
      std::optional<EdgeRecord> version;
      if (!md.tombstone(j)) {
        version = EdgeRecord{std::string(edge_type), out ? node : partner, out ? partner : node,
                             VELK_TRY(columns.properties(j)), md.lsn(j)};
      }
      record_if_newer(versions, partner, md.lsn(j), std::move(version));
    }
    return {};
  });
}

StorageResult<void> merge_edge_type_rows(const Snapshot& snap, std::string_view edge_type,
                                         std::span<const size_t> positions, EdgePairMap& edges,
                                         const runtime::QueryContext* ctx) {
  const auto declared = declared_properties(snap, edge_type);
  for (size_t p : positions) {
    const SstDescriptor& d = snap.manifest().ssts[p];
    auto reader = VELK_TRY(open_whole(snap, d, ctx));
    auto entries = VELK_TRY(at_path(reader->partners(), snap, d));
    RowColumns columns = VELK_TRY(at_path(whole_columns(*reader, declared), snap, d));
    for (size_t k = 0; k < entries.size(); ++k) {
      if (k % 1024 == 0) VELK_TRY(snap.check_stop(ctx));
      const EdgeEntry& e = entries[k];
      const NodeId src(e.key), dst(e.partner);
      std::optional<EdgeRecord> version;
      if (!e.tombstone) {
        version = EdgeRecord{std::string(edge_type), src, dst, VELK_TRY(columns.properties(k)), e.lsn};
      }
      record_if_newer(edges, EdgePointKey{src, dst}, e.lsn, std::move(version));
    }
  }
  return {};
}

StorageResult<void> merge_edge_type_liveness(const Snapshot& snap, std::span<const size_t> positions,
                                             EdgeLiveMap& edges, const runtime::QueryContext* ctx) {
  return for_each_edge_row(snap, positions, ctx,
                           [&](size_t, const NodeId& src, const NodeId& dst, uint64_t lsn, bool live) {
                             record_if_newer(edges, EdgePointKey{src, dst}, lsn, live);
                           });
}

StorageResult<void> for_each_edge_row(
    const Snapshot& snap, std::span<const size_t> positions, const runtime::QueryContext* ctx,
    const std::function<void(size_t, const NodeId&, const NodeId&, uint64_t, bool)>& each) {
  for (size_t p : positions) {
    const SstDescriptor& d = snap.manifest().ssts[p];
    auto reader = VELK_TRY(open_whole(snap, d, ctx));
    // Edge by edge: a list of the table's entries would be the read's peak.
    size_t k = 0;
    bool stopped = false;
    auto walked = reader->for_each_partner([&](const EdgeEntry& e) -> StorageResult<void> {
      if (k++ % 4096 == 0) {
        auto go_on = snap.check_stop(ctx);
        if (!go_on) {
          stopped = true;
          return go_on;
        }
      }
      each(p, NodeId(e.key), NodeId(e.partner), e.lsn, !e.tombstone);
      return {};
    });
    // The query's stop as check_stop tells it; the table's damage with its path.
    if (stopped) return walked;
    VELK_TRY(at_path(std::move(walked), snap, d));
  }
  return {};
}

StorageResult<bool> table_holds_live_edge(const Snapshot& snap, size_t position, const EdgePointKey& key) {
  const SstDescriptor& d = snap.manifest().ssts[position];
  if (auto table = VELK_TRY(decoded_edge_table(snap, d))) {
    auto hit = table->lookup_edge_point(key.src.bytes(), key.dst.bytes());
    return hit && !hit->tombstone;
  }
  auto reader = VELK_TRY(paged_reader(snap, d));
  auto hit = VELK_TRY(reader->lookup_edge_point(key.src.bytes(), key.dst.bytes()));
  return hit && !hit->tombstone;
}

namespace {

// Every version of the node's partners in the tables (or the adjacency), in
// the order a merge meets them: `each(partner, lsn, live)`. With `alone`
// no version is held elsewhere, and the LSNs of one table's versions,
// having nothing to be weighed against, may read as 0.
template <class Fn>
StorageResult<void> for_each_partner_version(const Snapshot& snap, const NodeId& node, std::string_view edge_type,
                                             EdgeDirection direction, bool tables_only, Fn&& each,
                                             bool alone = false) {
  if (!tables_only && cache_config::adjacency_enabled() && snap.adjacency_cache()) {
    auto adjacency = VELK_TRY(snap.adjacency_cache()->get_or_build(snap, edge_type, direction));
    if (auto n = adjacency->neighbors(node)) {
      for (size_t i = 0; i < n->partners.size(); ++i) each(n->partners[i], n->lsns[i], n->tombstones[i] == 0);
    }
    return {};
  }
  return for_each_key_rows(snap, edge_type, node, direction, [&](const SstDescriptor&, const DecodedEdgeTable*,
                                                                  const EdgeKeyRows& md) -> StorageResult<void> {
    for (size_t i = 0; i < md.partners.size(); ++i) each(NodeId(md.partners[i]), md.lsn(i), !md.tombstone(i));
    return {};
  }, alone);
}

}  // namespace

StorageResult<void> merge_partners(const Snapshot& snap, const NodeId& node, std::string_view edge_type,
                                   EdgeDirection direction, bool tables_only, PartnerMap& partners) {
  return for_each_partner_version(snap, node, edge_type, direction, tables_only,
                                  [&](const NodeId& partner, uint64_t lsn, bool live) {
                                    record_if_newer(partners, partner, lsn, live);
                                  });
}

StorageResult<void> append_partners(const Snapshot& snap, const NodeId& node, std::string_view edge_type,
                                    EdgeDirection direction, bool tables_only, std::vector<PartnerVersion>& partners) {
  return for_each_partner_version(
      snap, node, edge_type, direction, tables_only,
      [&](const NodeId& partner, uint64_t lsn, bool live) { partners.push_back(PartnerVersion{partner, lsn, live}); },
      partners.empty());
}

StorageResult<void> merge_edge_points(const Snapshot& snap, std::string_view edge_type, bool with_properties,
                                      EdgePointVersions& versions) {
  const Manifest& m = snap.manifest();
  // Which keys each table may hold, by the key range of the source.
  std::map<size_t, std::vector<EdgePointKey>> work;
  for (const auto& [key, version] : versions) {
    for (size_t p : candidates(snap, SstKind::EdgesFwd, edge_type, key.src)) work[p].push_back(key);
  }
  std::vector<size_t> order;
  for (const auto& [p, keys] : work) order.push_back(p);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (m.ssts[a].max_lsn != m.ssts[b].max_lsn) return m.ssts[a].max_lsn > m.ssts[b].max_lsn;
    return a > b;
  });

  // Keys whose newest version so far is a table row: its properties are
  // read only once it has won.
  struct TableRow {
    std::string path;
    uint64_t row;
  };
  std::map<EdgePointKey, TableRow> rows;
  for (size_t p : order) {
    const SstDescriptor& d = m.ssts[p];
    std::vector<EdgePointKey> pending;
    for (const EdgePointKey& key : work[p]) {
      const auto& v = versions.at(key);
      if (!(v && v->first >= d.max_lsn)) pending.push_back(key);
    }
    if (pending.empty()) continue;
    // A table's hit, newer than what is held, replaces it; a live edge's
    // properties are read later from its row, when the table has any.
    auto take_hit = [&](const EdgePointKey& key, const auto& hit, bool has_properties) {
      auto& v = versions.at(key);
      if (v && v->first >= hit.lsn) return;
      if (hit.tombstone) {
        v.emplace(hit.lsn, std::nullopt);
        rows.erase(key);
      } else {
        v.emplace(hit.lsn, PropertyMap{});
        if (has_properties) {
          rows.insert_or_assign(key, TableRow{snap.object_path(d.path), hit.ordinal});
        } else {
          rows.erase(key);
        }
      }
    };
    if (auto table = VELK_TRY(decoded_edge_table(snap, d))) {
      for (const EdgePointKey& key : pending) {
        if (auto hit = table->lookup_edge_point(key.src.bytes(), key.dst.bytes())) {
          take_hit(key, *hit, table->has_property_columns());
        }
      }
      continue;
    }
    if (auto records = VELK_TRY(snap.read_edge_point_sidecar(d, pending, with_properties))) {
      for (auto& [key, record] : *records) {
        auto& v = versions.at(key);
        if (v && v->first >= record.first) continue;
        v.emplace(std::move(record));
        rows.erase(key);
      }
      continue;
    }
    // One bloom probe per distinct source.
    std::map<NodeId, bool> kept;
    bool any = false;
    for (const EdgePointKey& key : pending) {
      auto [it, fresh] = kept.try_emplace(key.src, false);
      if (fresh) any |= it->second = VELK_TRY(snap.bloom_may_contain(d, key.src.bytes()));
    }
    if (!any) continue;
    auto reader = VELK_TRY(paged_reader(snap, d));
    for (const EdgePointKey& key : pending) {
      if (!kept.at(key.src)) continue;
      auto hit = VELK_TRY(reader->lookup_edge_point(key.src.bytes(), key.dst.bytes()));
      if (hit) take_hit(key, *hit, true);
    }
  }
  if (!with_properties) return {};

  const auto declared = declared_properties(snap, edge_type);
  for (const auto& [key, row] : rows) {
    auto reader = VELK_TRY(snap.fetch_paged_edge_reader(row.path));
    if (row.row == UINT64_MAX) return std::unexpected(StorageError::invariant("edge point row range overflows u64"));
    RowColumns columns = VELK_TRY(read_rows(*reader, declared, row.row, row.row + 1));
    versions.at(key)->second = VELK_TRY(columns.properties(0));
  }
  return {};
}

}  // namespace table_reads
}  // namespace velk
