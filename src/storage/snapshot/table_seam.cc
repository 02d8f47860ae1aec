#include "storage/snapshot/table_seam.h"

#include <fmt/format.h>

#include "storage/manifest/manifest.h"
#include "storage/snapshot/snapshot.h"

namespace velk::table_reads {

namespace {

bool range_holds(const SstDescriptor& d, const NodeId& key) {
  return d.min_key <= key.bytes() && key.bytes() <= d.max_key;
}

// The one answer of a step that has tables to read.
StorageResult<void> unreadable(const Snapshot& snap, std::span<const size_t> positions) {
  if (positions.empty()) return {};
  const SstDescriptor& d = snap.manifest().ssts[positions.front()];
  return std::unexpected(StorageError::invariant(
      fmt::format("{} table {} cannot be read: table readers are not available", sst_kind_name(d.kind), d.path)));
}

}  // namespace

std::vector<size_t> tables_holding_key(const Manifest& manifest, SstKind kind, std::optional<std::string_view> scope,
                                       const NodeId& key) {
  std::vector<size_t> out;
  for (size_t i = 0; i < manifest.ssts.size(); ++i) {
    const SstDescriptor& d = manifest.ssts[i];
    if (d.kind == kind && (!scope || d.scope == *scope) && range_holds(d, key)) out.push_back(i);
  }
  return out;
}

std::vector<size_t> tables_of(const Manifest& manifest, SstKind kind, std::string_view scope) {
  std::vector<size_t> out;
  for (size_t i = 0; i < manifest.ssts.size(); ++i) {
    if (manifest.ssts[i].kind == kind && manifest.ssts[i].scope == scope) out.push_back(i);
  }
  return out;
}

StorageResult<std::optional<std::vector<StoredNode>>> label_index_nodes(const Snapshot&, std::span<const size_t>,
                                                                        std::string_view,
                                                                        const std::optional<std::vector<std::string>>&,
                                                                        const runtime::QueryContext*) {
  // Label index sidecars are not read yet: the scan takes the general route.
  return std::nullopt;
}

StorageResult<std::vector<EdgeRecord>> edge_lookup_via_csr(const Snapshot&, std::string_view, const NodeId&,
                                                           EdgeDirection) {
  return std::unexpected(StorageError::invariant("adjacency reads are not available"));
}

StorageResult<void> merge_edge_versions(const Snapshot& snap, std::string_view edge_type, const NodeId& node,
                                        EdgeDirection direction, EdgeVersionMap&) {
  const SstKind kind = direction == EdgeDirection::Outgoing ? SstKind::EdgesFwd : SstKind::EdgesInv;
  return unreadable(snap, tables_holding_key(snap.manifest(), kind, edge_type, node));
}

StorageResult<void> merge_edge_type_rows(const Snapshot& snap, std::string_view, std::span<const size_t> positions,
                                         EdgePairMap&, const runtime::QueryContext*) {
  return unreadable(snap, positions);
}

StorageResult<void> merge_edge_type_liveness(const Snapshot& snap, std::span<const size_t> positions, EdgeLiveMap&,
                                             const runtime::QueryContext*) {
  return unreadable(snap, positions);
}

StorageResult<bool> table_holds_live_edge(const Snapshot& snap, size_t position, const EdgePointKey&) {
  const size_t one[] = {position};
  VELK_TRY(unreadable(snap, one));
  return false;
}

StorageResult<void> merge_partners(const Snapshot& snap, const NodeId& node, std::string_view edge_type,
                                   EdgeDirection direction, bool, PartnerMap&) {
  const SstKind kind = direction == EdgeDirection::Outgoing ? SstKind::EdgesFwd : SstKind::EdgesInv;
  return unreadable(snap, tables_holding_key(snap.manifest(), kind, edge_type, node));
}

StorageResult<void> merge_edge_points(const Snapshot& snap, std::string_view edge_type, bool,
                                      EdgePointVersions& versions) {
  for (const auto& [key, version] : versions) {
    VELK_TRY(unreadable(snap, tables_holding_key(snap.manifest(), SstKind::EdgesFwd, edge_type, key.src)));
  }
  return {};
}

}  // namespace velk::table_reads
