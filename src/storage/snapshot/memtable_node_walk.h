#pragma once

// One walk of the memtable's node upserts of a label, decoding only the
// properties asked for; shared by the lookups that read the memtable whole.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "storage/record/write_record.h"
#include "storage/snapshot/snapshot.h"

namespace velk {

// Calls `each(id, properties)` for every memtable node upsert of the label
// (the empty label: any; a label the dictionary does not know: none), in
// walk order, with only the properties named in `only` decoded; `each`
// returns false to stop.
// The upsert `entry` of node `id` decoded with the properties named in
// `only` when it carries the label `label_id`, none when it does not: one
// pass over the record. Only a node returned counts as decoded.
StorageResult<std::optional<StoredNode>> decode_memtable_node_of_label(const Snapshot& snap, const NodeId& id,
                                                                       const MemtableEntry& entry, uint32_t label_id,
                                                                       std::span<const std::string> only);

// The same record decoded into `into` (its storage reused, its label ids
// left as they are, for readers that never look at the labels); false when
// the record lacks the label. Without `only`, every property is decoded.
StorageResult<bool> decode_memtable_record_of_label(const MemtableEntry& entry, uint32_t label_id,
                                                    std::optional<std::span<const std::string>> only,
                                                    NodeWriteRecord& into);

// Counts one decoded memtable record and its property values kept in the
// profiling registry.
void count_decoded_memtable_node(const PropertyMap& properties);

StorageResult<void> for_each_memtable_node(const Snapshot& snap, std::string_view label,
                                           std::span<const std::string> only,
                                           const std::function<bool(const NodeId&, const PropertyMap&)>& each);

}  // namespace velk
