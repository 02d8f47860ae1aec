#pragma once

// The one conversion of stored nodes and relationships into query values.

#include "query/exec/values/value.h"
#include "storage/snapshot/snapshot.h"

namespace velk::exec::walker {

// Moves id and labels over; converts every property, Null included.
NodeValue node_from_record(StoredNode node);
RelValue rel_from_record(EdgeRecord edge);
// Makes `target` the converted `props`, reusing its entries when it holds
// the same names (the rows of one scan mostly share a shape).
void refill_properties(ValueMap& target, const PropertyMap& props);

inline RuntimeValue node_value(StoredNode node) { return RuntimeValue::node(node_from_record(std::move(node))); }
inline RuntimeValue rel_value(EdgeRecord edge) { return RuntimeValue::rel(rel_from_record(std::move(edge))); }

}  // namespace velk::exec::walker
