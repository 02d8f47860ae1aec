#pragma once

// Search hits read for their ids alone are checked live and labelled on
// every call. While neither the manifest version nor the memtable changes,
// those answers cannot change either: a search over the same version keeps
// them, and later calls look up only the ids it has not seen.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "storage/storage_error.h"

namespace velk {
class Snapshot;
}

namespace velk::procedure {

// table_reads::nodes_live_with_label, answered from the kept answers of the
// snapshot's version where they hold the id. A snapshot whose memtable
// cannot be named by its generation (none attached, staged writes) keeps
// nothing and reads every id.
StorageResult<std::vector<uint8_t>> kept_nodes_live_with_label(const Snapshot& snap, std::span<const NodeId> ids,
                                                               std::string_view label);

}  // namespace velk::procedure
