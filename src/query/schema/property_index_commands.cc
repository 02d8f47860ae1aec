#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "core/pmap/seeded_hash.h"
#include "core/text.h"
#include "query/schema/schema_commands.h"
#include "storage/session/schema_declaration.h"
#include "storage/snapshot/snapshot.h"

namespace velk::query::schema {

namespace {

StorageError refuse(std::string message) { return StorageError::precondition(message); }

std::string join(std::span<const std::string> names, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += sep;
    out += names[i];
  }
  return out;
}

std::vector<std::string> sorted_unique(std::span<const std::string> names) {
  std::vector<std::string> out(names.begin(), names.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

const PropertyDef* declared(const Schema& schema, std::string_view label, std::string_view property) {
  const LabelDef* def = schema.label(label);
  if (!def) return nullptr;
  for (const PropertyDef& p : def->properties) {
    if (p.name == property) return &p;
  }
  return nullptr;
}

// The label's live nodes, read at most once per command from one snapshot.
class LabelNodes {
 public:
  LabelNodes(const WriterSession& session, std::string_view label) : session_(session), label_(label) {}

  StorageResult<const std::vector<StoredNode>*> get() {
    if (!nodes_) {
      const Snapshot snap = Snapshot::capture(session_);
      nodes_ = VELK_TRY(snap.scan_label(label_));
    }
    return &*nodes_;
  }

 private:
  const WriterSession& session_;
  std::string label_;
  std::optional<std::vector<StoredNode>> nodes_;
};

// The declared type, else the type of the first present non-null stored
// value in scan order, else Utf8.
StorageResult<DataType> property_type(const Schema& schema, std::string_view label, std::string_view property,
                                      LabelNodes& nodes) {
  if (const PropertyDef* p = declared(schema, label, property)) return p->data_type;
  for (const StoredNode& node : *VELK_TRY(nodes.get())) {
    const Value* v = node.properties.get(property);
    if (!v || v->is_null()) continue;
    return infer_property_type(*v).value_or(DataType(DataTypeKind::Utf8));
  }
  return DataType(DataTypeKind::Utf8);
}

std::string quoted_list(std::span<const std::string> names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    text::append_debug_quoted(out, names[i]);
  }
  out += "]";
  return out;
}

}  // namespace

std::optional<DataType> infer_property_type(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Bool:
      return DataType(DataTypeKind::Bool);
    case Value::Kind::I64:
      return DataType(DataTypeKind::Int64);
    case Value::Kind::F64:
      return DataType(DataTypeKind::Float64);
    case Value::Kind::Str:
      return DataType(DataTypeKind::Utf8);
    case Value::Kind::Bytes:
      return DataType(DataTypeKind::Binary);
    case Value::Kind::Date:
      return DataType(DataTypeKind::Date32);
    case Value::Kind::DateTime:
      return DataType(DataTypeKind::TimestampMicrosUtc);
    case Value::Kind::Null:
    case Value::Kind::Vec:
    case Value::Kind::VecI8:
    case Value::Kind::List:
    case Value::Kind::Map:
      return std::nullopt;
  }
  return std::nullopt;
}

StorageResult<void> create_property_index(WriterSession& session, std::string_view label, std::string_view property,
                                          bool if_not_exists) {
  VELK_TRY(check_fencing(session));
  const Schema& current = session.manifest().schema;
  if (const PropertyDef* p = declared(current, label, property); p && p->indexed) {
    if (if_not_exists) return {};
    return std::unexpected(refuse(fmt::format("an index on {}({}) already exists", text::clip_input(label), text::clip_input(property))));
  }
  LabelNodes nodes(session, label);
  const DataType type = VELK_TRY(property_type(current, label, property, nodes));
  Schema next = current;
  VELK_TRY(declare_property(next, label, property, type, false, true));
  return session.apply_schema_change(next);
}

StorageResult<void> create_composite_index(WriterSession& session, const std::optional<std::string>& name,
                                           std::string_view label, std::span<const std::string> properties,
                                           bool if_not_exists) {
  VELK_TRY(check_fencing(session));
  const std::vector<std::string> sorted = sorted_unique(properties);
  if (sorted.size() != properties.size()) {
    return std::unexpected(
        refuse(fmt::format("duplicate property in composite index over {}: {}", text::clip_input(label), text::clip_input(quoted_list(properties)))));
  }
  const Schema& current = session.manifest().schema;
  const std::string index_name = name ? *name : Schema::index_name(label, properties);
  for (const IndexDef& def : current.indexes) {
    if (def.label == label && sorted_unique(def.properties) == sorted && def.properties.size() == sorted.size()) {
      if (if_not_exists) return {};
      return std::unexpected(refuse(
          fmt::format("index `{}` on {}({}) already exists", text::clip_input(def.name), text::clip_input(label), text::clip_input(join(def.properties, ", ")))));
    }
  }
  for (const IndexDef& def : current.indexes) {
    if (def.name == index_name) {
      return std::unexpected(refuse(fmt::format("an index named `{}` already exists", text::clip_input(index_name))));
    }
  }
  LabelNodes nodes(session, label);
  std::vector<DataType> types;
  types.reserve(properties.size());
  for (const std::string& p : properties) types.push_back(VELK_TRY(property_type(current, label, p, nodes)));
  Schema next = current;
  for (size_t i = 0; i < properties.size(); ++i) {
    VELK_TRY(declare_property(next, label, properties[i], types[i], false, false));
  }
  next.indexes.push_back(IndexDef{index_name, std::string(label), {properties.begin(), properties.end()}});
  return session.apply_schema_change(next);
}

StorageResult<void> create_unique_constraint(WriterSession& session, const std::optional<std::string>& name,
                                             std::string_view label, std::span<const std::string> properties,
                                             bool if_not_exists) {
  VELK_TRY(check_fencing(session));
  if (properties.empty()) return std::unexpected(refuse("a uniqueness constraint requires at least one property"));
  for (size_t i = 1; i < properties.size(); ++i) {
    if (std::find(properties.begin(), properties.begin() + static_cast<ptrdiff_t>(i), properties[i]) !=
        properties.begin() + static_cast<ptrdiff_t>(i)) {
      return std::unexpected(
          refuse(fmt::format("property '{}' is listed twice in the same constraint", text::clip_input(properties[i]))));
    }
  }
  const Schema& current = session.manifest().schema;
  if (name) {
    const Constraint* named = current.find_constraint(*name);
    if (named && !named->covers(label, properties)) {
      return std::unexpected(
          refuse(fmt::format("a constraint named '{}' already exists with a different definition", text::clip_input(*name))));
    }
  }
  bool exists = std::any_of(current.constraints.begin(), current.constraints.end(),
                            [&](const Constraint& c) { return c.covers(label, properties); });
  const PropertyDef* single_decl = properties.size() == 1 ? declared(current, label, properties[0]) : nullptr;
  if (single_decl && single_decl->unique) exists = true;
  if (exists) {
    if (if_not_exists) return {};
    return std::unexpected(
        refuse(fmt::format("a uniqueness constraint on {}({}) already exists", text::clip_input(label), text::clip_input(join(properties, ", ")))));
  }

  // The stored nodes must already satisfy the constraint. Keys are the
  // values' debug forms, so 1, 1.0 and "1" stay apart.
  std::optional<DataType> inferred;
  {
    LabelNodes nodes(session, label);
    std::unordered_set<std::string, pmap::SeededHash, std::equal_to<>> seen;
    std::vector<const Value*> values(properties.size());
    for (const StoredNode& node : *VELK_TRY(nodes.get())) {
      bool complete = true;
      for (size_t i = 0; i < properties.size() && complete; ++i) {
        values[i] = node.properties.get(properties[i]);
        complete = values[i] && !values[i]->is_null();
      }
      if (!complete) continue;
      if (properties.size() == 1 && !single_decl && !inferred) inferred = infer_property_type(*values[0]);
      std::string key;
      for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) key += '\x01';
        values[i]->append_debug(key);
      }
      if (!seen.insert(std::move(key)).second) {
        std::string pairs;
        for (size_t i = 0; i < values.size(); ++i) {
          if (i > 0) pairs += ", ";
          pairs += properties[i];
          pairs += '=';
          values[i]->append_debug(pairs);
        }
        return std::unexpected(refuse(fmt::format("cannot create unique constraint on {}({}): duplicate ({}) already exists",
                                                  text::clip_input(label), text::clip_input(join(properties, ", ")), text::clip_input(pairs))));
      }
    }
  }

  Schema next = current;
  if (properties.size() == 1) {
    const DataType type =
        single_decl ? single_decl->data_type : inferred.value_or(DataType(DataTypeKind::Utf8));
    VELK_TRY(declare_property(next, label, properties[0], type, true, false));
  }
  next.constraints.push_back(Constraint{name ? *name : Schema::unique_constraint_name(label, properties),
                                        std::string(label),
                                        {properties.begin(), properties.end()},
                                        ConstraintKind::Unique});
  return session.apply_schema_change(next);
}

}  // namespace velk::query::schema
