#pragma once

// One walk of the memtable's node upserts of a label, decoding only the
// properties asked for; shared by the lookups that read the memtable whole.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "storage/snapshot/snapshot.h"

namespace velk {

// Calls `each(id, properties)` for every memtable node upsert of the label
// (the empty label: any; a label the dictionary does not know: none), in
// walk order, with only the properties named in `only` decoded; `each`
// returns false to stop.
StorageResult<void> for_each_memtable_node(const Snapshot& snap, std::string_view label,
                                           std::span<const std::string> only,
                                           const std::function<bool(const NodeId&, const PropertyMap&)>& each);

}  // namespace velk
