// The ids of every live node, from the memtable and the base columns of the
// node tables: no property is decoded.

#include "storage/snapshot/snapshot.h"
#include "storage/sst/nodes/node_sst_ids.h"

namespace velk {

namespace {

using Versions = std::map<NodeId, std::pair<uint64_t, bool>>;  // id -> (lsn, live)

// Equal LSNs keep the version recorded first.
void record(Versions& versions, const NodeId& id, uint64_t lsn, bool live) {
  auto [it, fresh] = versions.try_emplace(id, lsn, live);
  if (!fresh && it->second.first < lsn) it->second = {lsn, live};
}

}  // namespace

StorageResult<std::vector<NodeId>> Snapshot::live_node_ids(const runtime::QueryContext* ctx) const {
  Versions versions;
  auto it = memtable_iter();
  while (auto item = it.next()) {
    record(versions, item->first.as_node().id, item->second.lsn, !item->second.is_tombstone());
  }
  const auto& ssts = manifest().ssts;
  for (size_t position : label_sst_indices()) {
    const SstDescriptor& sst = ssts[position];
    const std::optional<Bytes> bytes = VELK_TRY(get_object_within_deadline(sst, ctx));
    for (const auto& row : VELK_TRY(node_sst::read_id_versions(label_property_defs(sst.scope), *bytes, ctx))) {
      record(versions, row.id, row.lsn, row.live);
    }
  }
  std::vector<NodeId> out;
  for (const auto& [id, version] : versions) {
    if (version.second) out.push_back(id);
  }
  return out;
}

}  // namespace velk
