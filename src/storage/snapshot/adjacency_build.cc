// Building an adjacency from the whole edge tables of a snapshot, one table
// at a time, so that peak memory is one table plus the merged edges.

#include "core/profile.h"
#include "storage/manifest/manifest.h"
#include "storage/manifest_store/sst_index.h"
#include "storage/snapshot/snapshot.h"
#include "storage/snapshot/table_seam.h"
#include "storage/snapshot/adjacency_cache.h"
#include "storage/sst/edges/csr_adjacency.h"
#include "storage/sst/edges/edge_table_identity.h"
#include "storage/sst/edges/paged_edge_reader.h"

namespace velk {

namespace adjacency {

namespace {

StorageResult<CsrAdjacency> build(const Snapshot& snap, std::string_view edge_type, EdgeDirection direction) {
  const SstKind kind = direction == EdgeDirection::Outgoing ? SstKind::EdgesFwd : SstKind::EdgesInv;
  AdjacencyBuilder builder;
  for (size_t p : table_reads::indexed_tables(snap, kind, edge_type)) {
    const SstDescriptor& d = snap.manifest().ssts.at(p);
    const std::string path = snap.object_path(d.path);
    Bytes bytes = VELK_TRY(snap.get_object_cached(path));
    const uint64_t size = bytes.size();
    auto reader = EdgeSstReader::open(std::move(bytes));
    if (!reader) return std::unexpected(with_object_path(std::move(reader).error(), path));
    VELK_TRY(check_edge_table_identity(d, size, (*reader)->footer(), path));
    auto walked = (*reader)->for_each_partner([&](const EdgeEntry& e) -> StorageResult<void> {
      builder.add(NodeId(e.key), NodeId(e.partner), e.lsn, e.tombstone);
      return {};
    });
    if (!walked) return std::unexpected(with_object_path(std::move(walked).error(), path));
    builder.end_table();
  }
  return builder.finish(std::string(edge_type), snap.manifest().version, direction);
}

}  // namespace

StorageResult<CsrAdjacency> build_adjacency(const Snapshot& snap, std::string_view edge_type,
                                            EdgeDirection direction) {
  profile::TimedScope timed("adjacency::build_adjacency");
  return build(snap, edge_type, direction);
}

}  // namespace adjacency

StorageResult<AdjacencyCache::Adjacency> AdjacencyCache::get_or_build(const Snapshot& snap,
                                                                      std::string_view edge_type,
                                                                      EdgeDirection direction) {
  return get_or_build(AdjacencyKey::of(snap, edge_type, direction),
                      [&] { return adjacency::build_adjacency(snap, edge_type, direction); });
}

}  // namespace velk
