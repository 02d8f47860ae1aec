#pragma once

// Filling the writer's unique index from what a snapshot sees.

#include <span>
#include <string>
#include <string_view>

#include "storage/index/unique_index.h"
#include "storage/storage_error.h"

namespace velk {

class Snapshot;

// Replaces the table of the constraint (label, properties) in `index` by a
// complete one built from one scan of `snap`: the label's live nodes, or
// every live node for the empty label. A node without a key is skipped; a
// key held by several nodes keeps them all. `journaled`: a rollback of the
// current batch drops the table again. A scan error leaves `index` as it
// was.
StorageResult<void> populate_unique_constraint(const Snapshot& snap, UniqueIndex& index, std::string_view label,
                                               std::span<const std::string> properties, bool journaled);

}  // namespace velk
