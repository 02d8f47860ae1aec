#include "query/exec/write/write_values.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace velk::writer {

namespace {

// The refused kind's type name, or the converted value.
Result<Value, std::string_view> convert(const RuntimeValue& v) {
  using K = RuntimeValue::Kind;
  switch (v.kind()) {
    case K::Null:
      return Value::null();
    case K::Bool:
      return Value::boolean(*v.as_bool());
    case K::Integer:
      return Value::i64(*v.as_integer());
    case K::Float:
      return Value::f64(*v.as_float());
    case K::String:
      return Value::str(*v.as_string());
    case K::Bytes:
      return Value::bytes(*v.as_bytes());
    case K::Date:
      return Value::date(v.as_date()->days);
    case K::DateTime:
      return Value::datetime(v.as_datetime()->micros);
    case K::Vector:
      return Value::vec(*v.as_vector());
    case K::Vector8:
      return Value::vec_i8(*v.as_vector8());
    case K::List: {
      Value::List out;
      out.reserve(v.as_list()->size());
      for (const RuntimeValue& item : *v.as_list()) {
        auto c = convert(item);
        if (!c) return c;
        out.push_back(std::move(*c));
      }
      return Value::list(std::move(out));
    }
    case K::Map: {
      std::vector<PropertyMap::Entry> out;
      out.reserve(v.as_map()->size());
      for (const auto& [key, item] : *v.as_map()) {
        auto c = convert(item);
        if (!c) return c;
        out.emplace_back(key, std::move(*c));
      }
      return Value::map(PropertyMap::from_entries(std::move(out)));
    }
    case K::Node:
    case K::Rel:
    case K::Path:
      return std::unexpected(v.type_name());
  }
  return std::unexpected(v.type_name());
}

bool floats_equal(double a, double b) { return a == b; }  // NaN equals nothing

}  // namespace

Result<Value, std::string> to_storable_value(const RuntimeValue& value, const ast::Expr& source) {
  auto c = convert(value);
  if (c) return std::move(*c);
  return std::unexpected(fmt::format(
      "property value at `{}` is {} — only scalars, lists, and string-keyed maps are storable", source.to_string(),
      c.error()));
}

Result<Value, std::string> to_round_trip_value(const RuntimeValue& value) {
  auto c = convert(value);
  if (c) return std::move(*c);
  return std::unexpected(
      fmt::format("{} is not storable (only scalars, lists, and string-keyed maps round-trip)", c.error()));
}

ExecResult<PropertyMap> to_round_trip_map(const ValueMap& properties) {
  std::vector<PropertyMap::Entry> out;
  out.reserve(properties.size());
  for (const auto& [key, value] : properties) {
    auto c = to_round_trip_value(value);
    if (!c) return std::unexpected(ExecError::runtime(fmt::format("property `{}` cannot round-trip: {}", key, c.error())));
    out.emplace_back(key, std::move(*c));
  }
  return PropertyMap::from_entries(std::move(out));
}

ValueMap runtime_properties(const PropertyMap& properties) {
  std::vector<ValueMap::Entry> out;
  out.reserve(properties.size());
  for (const auto& [key, value] : properties) out.emplace_back(key, exec::into_runtime(value));
  return ValueMap::from_sorted(std::move(out));
}

bool values_match(const RuntimeValue& a, const RuntimeValue& b) {
  using K = RuntimeValue::Kind;
  if (a.kind() == K::Integer && b.kind() == K::Float) {
    return floats_equal(static_cast<double>(*a.as_integer()), *b.as_float());
  }
  if (a.kind() == K::Float && b.kind() == K::Integer) {
    return floats_equal(*a.as_float(), static_cast<double>(*b.as_integer()));
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::Null:
      return true;
    case K::Bool:
      return *a.as_bool() == *b.as_bool();
    case K::Integer:
      return *a.as_integer() == *b.as_integer();
    case K::Float:
      return floats_equal(*a.as_float(), *b.as_float());
    case K::String:
      return *a.as_string() == *b.as_string();
    case K::Bytes:
      return *a.as_bytes() == *b.as_bytes();
    case K::List: {
      const auto& x = *a.as_list();
      const auto& y = *b.as_list();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!values_match(x[i], y[i])) return false;
      }
      return true;
    }
    case K::Map: {
      const ValueMap& x = *a.as_map();
      const ValueMap& y = *b.as_map();
      if (x.size() != y.size()) return false;
      for (const auto& [key, value] : x) {
        const RuntimeValue* other = y.get(key);
        if (!other || !values_match(value, *other)) return false;
      }
      return true;
    }
    case K::Node:
      return a.as_node()->id == b.as_node()->id;
    case K::Rel: {
      const RelValue& x = *a.as_rel();
      const RelValue& y = *b.as_rel();
      return x.edge_type == y.edge_type && x.src == y.src && x.dst == y.dst;
    }
    case K::Date:
      return a.as_date()->days == b.as_date()->days;
    case K::DateTime:
      return a.as_datetime()->micros == b.as_datetime()->micros;
    case K::Vector: {
      const auto& x = *a.as_vector();
      const auto& y = *b.as_vector();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!(x[i] == y[i])) return false;
      }
      return true;
    }
    case K::Vector8:
      return a.as_vector8()->codes == b.as_vector8()->codes && a.as_vector8()->scale == b.as_vector8()->scale;
    case K::Path:
      return false;
  }
  return false;
}

bool properties_match(const ValueMap& pattern, const ValueMap* candidate) {
  if (!candidate) return pattern.empty();
  for (const auto& [key, value] : pattern) {
    const RuntimeValue* held = candidate->get(key);
    if (!held || !values_match(*held, value)) return false;
  }
  return true;
}

ExecResult<NodeId> bound_node_id(const Row& row, const std::string& name) {
  const RuntimeValue* v = row.get(name);
  if (!v) return std::unexpected(ExecError::runtime(fmt::format("CREATE/MERGE source/target `{}` is not bound", name)));
  const NodeValue* n = v->as_node();
  if (!n) {
    return std::unexpected(
        ExecError::runtime(fmt::format("CREATE/MERGE source/target `{}` must be a Node, got {}", name, v->type_name())));
  }
  return n->id;
}

NodeValue node_value_from_staged(const StagedNode& node) {
  return NodeValue{node.id, std::vector<std::string>(node.labels.begin(), node.labels.end()),
                   runtime_properties(node.properties)};
}

RelValue rel_value_from_staged(const StagedEdge& edge) {
  return RelValue{edge.edge_type, edge.src, edge.dst, runtime_properties(edge.properties)};
}

void replace_node_in_row(Row& row, const NodeValue& node) {
  for (auto& [name, value] : row) {
    const NodeValue* held = value.as_node();
    if (held && held->id == node.id) value = RuntimeValue::node(node);
  }
}

void replace_rel_in_row(Row& row, const RelValue& rel) {
  for (auto& [name, value] : row) {
    const RelValue* held = value.as_rel();
    if (held && held->edge_type == rel.edge_type && held->src == rel.src && held->dst == rel.dst) {
      value = RuntimeValue::rel(rel);
    }
  }
}

std::vector<std::string> add_labels(std::span<const std::string> names, std::vector<std::string>& labels) {
  std::vector<std::string> added;
  for (const std::string& name : names) {
    auto it = std::lower_bound(labels.begin(), labels.end(), name);
    if (it != labels.end() && *it == name) continue;
    labels.insert(it, name);
    added.push_back(name);
  }
  return added;
}

std::string optional_debug(const RuntimeValue* value) {
  std::string out;
  exec::fmt_debug_optional(out, value);
  return out;
}

}  // namespace velk::writer
