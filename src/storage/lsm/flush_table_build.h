#pragma once

// The flush's table build: one Nodes table with its sidecars (bloom, label
// index, node locator with exact records, property pages, index builds) and
// two edge tables per edge type. `build_flush_tables` is declared with the
// flush records; this header adds the pieces it is made of.

#include <vector>

#include "core/schema.h"
#include "storage/lsm_base/flush_types.h"
#include "storage/manifest/sst_descriptor.h"

namespace velk {

// The property definitions a Nodes table's indexes are planned from: every
// indexed or unique definition of every label, one per name (a Bool or
// string type wins over another type met first), all marked indexed and not
// unique, in ascending name order.
std::vector<PropertyDefRepr> collect_index_property_defs(const Schema& schema);

struct NodeSstOutput;

// The descriptor fields a Nodes table's writer output settles: size, row
// count, key, LSN and schema-version ranges, column statistics (moved out of
// `table`) and the tombstone count. Shared by the flush and compaction.
void describe_nodes_table(SstDescriptor& d, NodeSstOutput& table);

}  // namespace velk
