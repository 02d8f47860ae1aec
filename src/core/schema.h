#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.h"

namespace velk {

// The variants of DataType, in declaration order.
enum class DataTypeKind : std::uint8_t {
  Bool,
  Int32,
  Int64,
  Float32,
  Float64,
  Utf8,
  LargeUtf8,
  Binary,
  Date32,
  TimestampMicrosUtc,
  FloatVector,
  Int8Vector,
  Json,
};

// The declared value type of a property. Only the vector kinds carry a
// dimension; every other kind keeps it zero so equality stays by value.
class DataType {
 public:
  static constexpr std::size_t kVariantCount = 13;

  constexpr DataType() = default;
  // Implicit so payload-free types read naturally: `DataType t = DataTypeKind::Utf8`.
  constexpr DataType(DataTypeKind kind) : kind_(kind) {}
  static constexpr DataType float_vector(std::uint32_t dim) { return DataType(DataTypeKind::FloatVector, dim); }
  static constexpr DataType int8_vector(std::uint32_t dim) { return DataType(DataTypeKind::Int8Vector, dim); }

  constexpr DataTypeKind kind() const { return kind_; }
  constexpr bool is_vector() const {
    return kind_ == DataTypeKind::FloatVector || kind_ == DataTypeKind::Int8Vector;
  }
  // The vector dimension; zero for other kinds.
  constexpr std::uint32_t dim() const { return dim_; }

  // The variant's name: "Bool", ..., "FloatVector", "Int8Vector", "Json".
  std::string_view name() const { return kind_name(kind_); }
  static std::string_view kind_name(DataTypeKind kind);
  // The thirteen variant names in declaration order.
  static const std::array<std::string_view, kVariantCount>& variant_names();
  // Exact, case-sensitive lookup of a variant name.
  static std::optional<DataTypeKind> kind_from_name(std::string_view name);

  friend constexpr bool operator==(const DataType&, const DataType&) = default;

 private:
  constexpr DataType(DataTypeKind kind, std::uint32_t dim) : kind_(kind), dim_(dim) {}

  DataTypeKind kind_ = DataTypeKind::Bool;
  std::uint32_t dim_ = 0;
};

// A property declaration. The stored form has the same fields; a name read
// from storage becomes a declaration only through `PropertyDef::from_repr`.
struct PropertyDef {
  std::string name;
  DataType data_type;
  bool nullable = false;
  bool unique = false;
  bool indexed = false;

  // Applies validate_property_name to the stored name; no other rule.
  static CoreResult<PropertyDef> from_repr(PropertyDef repr);

  friend bool operator==(const PropertyDef&, const PropertyDef&) = default;
};
using PropertyDefRepr = PropertyDef;

struct LabelDef {
  std::string name;
  std::vector<PropertyDef> properties;

  friend bool operator==(const LabelDef&, const LabelDef&) = default;
};

struct EdgeTypeDef {
  std::string name;
  std::string src_label;
  std::string dst_label;
  std::vector<PropertyDef> properties;

  friend bool operator==(const EdgeTypeDef&, const EdgeTypeDef&) = default;
};

enum class ConstraintKind : std::uint8_t { Unique };

// "Unique".
std::string_view constraint_kind_name(ConstraintKind kind);
std::optional<ConstraintKind> constraint_kind_from_name(std::string_view name);

// True when `own_label` equals `label` and the two property lists hold the
// same names as sorted lists (a duplicate on one side only makes them differ).
bool same_label_and_property_set(std::string_view own_label, std::span<const std::string> own_properties,
                                 std::string_view label, std::span<const std::string> properties);

struct Constraint {
  std::string name;
  std::string label;
  std::vector<std::string> properties;
  ConstraintKind kind = ConstraintKind::Unique;

  // Declared on `label` over the same set of properties.
  bool matches(std::string_view on_label, std::span<const std::string> property_names) const {
    return same_label_and_property_set(label, properties, on_label, property_names);
  }
  bool covers(std::string_view on_label, std::span<const std::string> property_names) const {
    return matches(on_label, property_names);
  }

  friend bool operator==(const Constraint&, const Constraint&) = default;
};

struct IndexDef {
  std::string name;
  std::string label;
  std::vector<std::string> properties;

  bool covers(std::string_view on_label, std::span<const std::string> property_names) const {
    return same_label_and_property_set(label, properties, on_label, property_names);
  }

  friend bool operator==(const IndexDef&, const IndexDef&) = default;
};

// The declared schema of a namespace.
struct Schema {
  std::uint64_t version = 0;
  std::map<std::string, LabelDef, std::less<>> labels;
  std::map<std::string, EdgeTypeDef, std::less<>> edge_types;
  std::vector<Constraint> constraints;
  std::vector<IndexDef> indexes;

  // The LabelDef stored under exactly `name`, or null.
  const LabelDef* label(std::string_view name) const;
  LabelDef* label(std::string_view name);

  // The first constraint named exactly `name`, or null.
  const Constraint* find_constraint(std::string_view name) const { return find_constraint(constraints, name); }
  static const Constraint* find_constraint(std::span<const Constraint> constraints, std::string_view name);

  // Names joined with "_"; empty for no names.
  static std::string join_property_names(std::span<const std::string> names);
  // "uniq_{label}_{joined}", e.g. uniq_Person_email.
  static std::string unique_constraint_name(std::string_view label, std::span<const std::string> properties);
  // "idx_{label}_{joined}", e.g. idx_Movie_year.
  static std::string index_name(std::string_view label, std::span<const std::string> properties);

  friend bool operator==(const Schema&, const Schema&) = default;
};

// The property-name rule shared by schema reading, the schema commands and
// the node table writer; fails with a Schema error.
CoreResult<void> validate_property_name(std::string_view name);

}  // namespace velk
