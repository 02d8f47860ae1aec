#pragma once

#include <cstddef>
#include <vector>

#include "core/node_id.h"
#include "storage/manifest_store/sst_index.h"

namespace velk {

// Every nodes table whose key range holds `id`, over all label groups: a
// node id says nothing of its labels. Positions into the manifest's table
// list, group after group in the index's order; not sorted or de-duplicated.
std::vector<std::size_t> lookup_entry_list(const SstIndex& index, const NodeId& id);

}  // namespace velk
