#include "storage/sst/nodes/node_sst_candidates.h"

namespace velk {

std::vector<std::size_t> lookup_entry_list(const SstIndex& index, const NodeId& id) {
  std::vector<std::size_t> out;
  for (const auto& [scope, entry] : index.by_kind()[static_cast<std::size_t>(SstKind::Nodes)]) {
    auto found = manifest::candidate_ssts_for_key(index, SstKind::Nodes, scope, id);
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

}  // namespace velk
