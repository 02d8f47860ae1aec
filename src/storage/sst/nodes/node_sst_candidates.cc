#include "storage/sst/nodes/node_sst_candidates.h"

namespace velk {

std::vector<std::size_t> lookup_entry_list(const SstIndex& index, const NodeId& id) {
  // One list filled group by group: no list per group, no second look-up
  // of the group by its name.
  std::vector<std::size_t> out;
  const auto key = key_to_u128(std::span<const std::uint8_t, 16>(id.bytes()));
  for (const auto& [scope, entry] : index.by_kind()[static_cast<std::size_t>(SstKind::Nodes)]) {
    manifest::append_candidates(entry, key, out);
  }
  return out;
}

}  // namespace velk
