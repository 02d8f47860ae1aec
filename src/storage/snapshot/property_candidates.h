#pragma once

// Gathering candidate node ids for lookups by a text property value. The
// candidates are hints: callers load each one and keep it only when its
// newest version holds the value.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "storage/snapshot/property_index_access.h"
#include "storage/snapshot/snapshot.h"

namespace velk {

// Node table positions, ascending and each once.
std::vector<size_t> node_positions(const Snapshot& snap);

enum class Gathered { Complete, Scan };

// The memtable registry and every table's index of the property (`defs`
// aligned with `positions`), for every text of `candidates`; Scan when an
// index cannot answer. Other errors are returned.
StorageResult<Gathered> gather_from_indexes(const Snapshot& snap, std::string_view label, std::string_view property,
                                            std::span<const size_t> positions,
                                            std::span<const PropertyIndexDef> defs, PropertyCandidates& candidates);

// The holders of every text of `candidates` by the writer's unique index,
// which fills its constraint on first use; false when the snapshot does not
// carry the index. Its answer is final: no other source is asked.
StorageResult<bool> gather_from_unique_index(const Snapshot& snap, std::string_view label, std::string_view property,
                                             PropertyCandidates& candidates);

}  // namespace velk
