#include "storage/snapshot/table_seam.h"

#include "storage/manifest/manifest.h"
#include "storage/snapshot/snapshot.h"

namespace velk::table_reads {

namespace {

bool range_holds(const SstDescriptor& d, const NodeId& key) {
  return d.min_key <= key.bytes() && key.bytes() <= d.max_key;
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

std::vector<size_t> indexed_tables(const Snapshot& snap, SstKind kind, std::string_view scope) {
  const auto& index = snap.manifest_state().sst_index;
  if (!index) return tables_of(snap.manifest(), kind, scope);
  const auto& scopes = index->by_kind()[static_cast<size_t>(kind)];
  auto it = scopes.find(scope);
  if (it == scopes.end()) return {};
  return it->second.positions;
}

}  // namespace velk::table_reads
