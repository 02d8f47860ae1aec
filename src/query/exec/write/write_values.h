#pragma once

// Conversions between query values and stored property values, equality
// for MERGE matching, and the row updates every write operator shares.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "core/result.h"
#include "query/exec/query_error.h"
#include "query/exec/values/value.h"
#include "query/parser/ast.h"
#include "storage/session/writer_session.h"
#include "storage/record/read_types.h"
#include "storage/record/value.h"

namespace velk::writer {

using exec::ExecError;
using exec::ExecResult;
using exec::NodeValue;
using exec::Params;
using exec::RelValue;
using exec::Row;
using exec::RuntimeValue;
using exec::ValueMap;

// The stored form of a property value; nodes, relationships and paths (at
// any depth) are refused with the message naming `source`, the expression
// that produced the value.
Result<Value, std::string> to_storable_value(const RuntimeValue& value, const ast::Expr& source);
// The same conversion with the reason text of a refusal that has no source.
Result<Value, std::string> to_round_trip_value(const RuntimeValue& value);
// Every entry in name order; the first refusal is a Runtime error
// "property `{}` cannot round-trip: {}".
ExecResult<PropertyMap> to_round_trip_map(const ValueMap& properties);
inline ExecResult<PropertyMap> to_storable_properties(const ValueMap& properties) {
  return to_round_trip_map(properties);
}
ValueMap runtime_properties(const PropertyMap& properties);

// Equality for MERGE: Null equals Null, Integer and Float compare as
// numbers, NaN equals nothing, values of other different kinds never match.
bool values_match(const RuntimeValue& a, const RuntimeValue& b);
// Every pattern entry present in `candidate` with a matching value; no
// candidate map matches only an empty pattern.
bool properties_match(const ValueMap& pattern, const ValueMap* candidate);

// The id of the node bound to `name`, for a relationship endpoint.
ExecResult<NodeId> bound_node_id(const Row& row, const std::string& name);

NodeValue node_value_from_staged(const StagedNode& node);
RelValue rel_value_from_staged(const StagedEdge& edge);

// Rebinds every top-level binding holding the same node (id) or the same
// relationship (type, source, destination).
void replace_node_in_row(Row& row, const NodeValue& node);
void replace_rel_in_row(Row& row, const RelValue& rel);

// Adds the names to the node's ascending label list; returns the ones that
// were new, in the order given.
std::vector<std::string> add_labels(std::span<const std::string> names, std::vector<std::string>& labels);

// "None" or "Some(<debug>)" of a binding.
std::string optional_debug(const RuntimeValue* value);

}  // namespace velk::writer
