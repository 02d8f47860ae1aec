#include "storage/lsm/flush_search_stage.h"

#include <algorithm>

namespace velk {

StorageResult<SearchFlushOutput> flush_search_indexes(const Schema& schema, const ResolvedManifest& base,
                                                      const StoreHandle& store, const FlushedSst& nodes_sst,
                                                      const std::vector<FlushNodeEntry>& nodes) {
  if (nodes.empty() || nodes_sst.descriptor.kind != SstKind::Nodes) {
    return std::unexpected(StorageError::invariant("search flush requires one non-empty Nodes SST"));
  }
  if (nodes_sst.descriptor.row_count != nodes.size()) {
    return std::unexpected(StorageError::invariant("search flush Nodes descriptor/row count diverged"));
  }
  // Declared text and vector indexes get no delta segments from a flush
  // yet; without any state of their own they read as not built.
  return SearchFlushOutput{};
}

void apply_search_flush(const SearchFlushChanges& changes, Manifest& m) {
  if (!m.ssts.empty() && !changes.removed.empty()) {
    std::erase_if(m.ssts, [&](const SstDescriptor& d) { return changes.removed.contains(d.id); });
  }
  for (const auto& state : changes.states) {
    std::erase_if(m.search_lsm, [&](const SearchLsmState& s) {
      return s.kind == state.kind && s.index_name == state.index_name;
    });
  }
  m.ssts.insert(m.ssts.end(), changes.added.begin(), changes.added.end());
  m.search_lsm.insert(m.search_lsm.end(), changes.states.begin(), changes.states.end());
}

}  // namespace velk
