#pragma once

// Index scratches of a Nodes table being written: for each index family the
// list of what it indexes (the position is the record's ordinal) and an
// external sorter of (ordinal, key, node id) records that keeps at most
// VELKDB_SIDECAR_SORT_MEMORY_BYTES in memory and spills sorted runs. The
// builds read each sorter's merged stream once every row was recorded.
//
// Keys by family:
//   unique:    the UTF-8 bytes of a string value (other types: no record)
//   equality:  property_equality_key of a value of any kind that has one
//   composite: composite_index_key of the values of the list, in order
//   label:     empty, with the label id as ordinal
// Only live rows are recorded; tombstones add nothing. A key longer than the
// sorter takes (kMaxScratchKeyBytes) is not recorded: its ordinal is marked
// incomplete instead, and the builds then publish nothing that claims to
// cover that index, so readers scan. Failing the row would fail every flush
// of a memtable whose data is already committed.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "core/schema.h"
#include "storage/index/secondary_index_sorter.h"
#include "storage/record/value.h"
#include "storage/storage_error.h"

namespace velk {

struct PropertyIndexScratch {
  // Unique and equality scratches: one property name per ordinal.
  std::vector<std::string> properties;
  // Composite scratches: one property-name list per ordinal.
  std::vector<std::vector<std::string>> composites;
  SecondaryIndexSorter sorter;
  // By ordinal: some row's key was too long to record.
  std::vector<bool> incomplete;

  bool is_complete(size_t ordinal) const { return !incomplete[ordinal]; }
};

// The names of the definitions flagged unique, in order.
StorageResult<PropertyIndexScratch> unique_index_scratch(std::span<const PropertyDefRepr> defs);
// The names of the indexed definitions of every type but vectors and JSON.
StorageResult<PropertyIndexScratch> equality_index_scratch(std::span<const PropertyDefRepr> defs);
// The property lists of the index definitions in declaration order, a list
// equal to one already taken left out (whatever its label).
StorageResult<PropertyIndexScratch> composite_index_scratch(std::span<const IndexDef> indexes);

// `properties` may be null (a node without a property map).
StorageResult<void> push_unique_index_pairs(PropertyIndexScratch& scratch, const PropertyMap* properties,
                                            const NodeId& id);
StorageResult<void> push_equality_index_pairs(PropertyIndexScratch& scratch, const PropertyMap* properties,
                                              const NodeId& id);
StorageResult<void> push_composite_index_pairs(PropertyIndexScratch& scratch, const PropertyMap* properties,
                                               const NodeId& id);
// One record per label id, in the record's order.
StorageResult<void> push_label_pairs(SecondaryIndexSorter& sorter, std::span<const uint32_t> labels,
                                     const NodeId& id);

IndexNodeKey index_node_key(const NodeId& id);

}  // namespace velk
