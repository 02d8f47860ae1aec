#pragma once

// The one conversion of stored nodes and relationships into query values.

#include <set>
#include <string>
#include <vector>

#include "core/runtime/runtime.h"
#include "query/exec/query_error.h"
#include "query/exec/values/value.h"
#include "storage/snapshot/snapshot.h"

namespace velk::exec::walker {

// Moves id and labels over; converts every property, Null included.
NodeValue node_from_record(StoredNode node);
RelValue rel_from_record(EdgeRecord edge);
// Makes `target` the converted `props`, reusing its entries when it holds
// the same names (the rows of one scan mostly share a shape).
void refill_properties(ValueMap& target, const PropertyMap& props);

// Gives the nodes that travel by id (those a procedure yields), under the
// variables in `read`, their labels and properties from `snap`: one batched
// read. Without it a later `n.name`, labels(n) or the node in the result
// would see an empty node. A node the snapshot lacks (an edge's endpoint
// with no node of its own) stays id only.
ExecResult<void> load_nodes_by_id(std::vector<Row>& rows, const std::set<std::string>& read, const Snapshot& snap,
                                  const runtime::QueryContext* limits);

// The live node `id` when it carries `label` (any live node for an empty
// label), by id with its labels, its properties unread: what a caller that
// reads only ids needs, as batch_lookup_nodes would find it.
ExecResult<std::optional<NodeValue>> node_by_id_with_label(const Snapshot& snap, const NodeId& id,
                                                           std::string_view label);

inline RuntimeValue node_value(StoredNode node) { return RuntimeValue::node(node_from_record(std::move(node))); }
inline RuntimeValue rel_value(EdgeRecord edge) { return RuntimeValue::rel(rel_from_record(std::move(edge))); }

}  // namespace velk::exec::walker
