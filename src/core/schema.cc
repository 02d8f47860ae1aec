#include "core/schema.h"

#include <algorithm>

#include <fmt/format.h>

namespace velk {

namespace {

constexpr std::array<std::string_view, DataType::kVariantCount> kDataTypeNames = {
    "Bool",   "Int32",  "Int64",     "Float32",     "Float64",    "Utf8", "LargeUtf8",
    "Binary", "Date32", "TimestampMicrosUtc", "FloatVector", "Int8Vector", "Json",
};

std::size_t checked_add(std::size_t a, std::size_t b) {
  VELK_ASSERT(a <= SIZE_MAX - b, "property name list too long to join");
  return a + b;
}

std::string default_name(std::string_view prefix, std::string_view label, std::span<const std::string> properties) {
  std::string joined = Schema::join_property_names(properties);
  std::string out;
  out.reserve(checked_add(checked_add(prefix.size() + 2, label.size()), joined.size()));
  out += prefix;
  out += '_';
  out += label;
  out += '_';
  out += joined;
  return out;
}

}  // namespace

std::string_view DataType::kind_name(DataTypeKind kind) {
  auto i = static_cast<std::size_t>(kind);
  VELK_ASSERT(i < kDataTypeNames.size(), "DataTypeKind out of range");
  return kDataTypeNames[i];
}

const std::array<std::string_view, DataType::kVariantCount>& DataType::variant_names() { return kDataTypeNames; }

std::optional<DataTypeKind> DataType::kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kDataTypeNames.size(); ++i) {
    if (kDataTypeNames[i] == name) return static_cast<DataTypeKind>(i);
  }
  return std::nullopt;
}

CoreResult<PropertyDef> PropertyDef::from_repr(PropertyDef repr) {
  VELK_TRY(validate_property_name(repr.name));
  return repr;
}

std::string_view constraint_kind_name(ConstraintKind kind) {
  switch (kind) {
    case ConstraintKind::Unique: break;
  }
  return "Unique";
}

std::optional<ConstraintKind> constraint_kind_from_name(std::string_view name) {
  if (name == "Unique") return ConstraintKind::Unique;
  return std::nullopt;
}

bool same_label_and_property_set(std::string_view own_label, std::span<const std::string> own_properties,
                                 std::string_view label, std::span<const std::string> properties) {
  if (own_label != label) return false;
  if (own_properties.size() != properties.size()) return false;
  std::vector<std::string_view> a(own_properties.begin(), own_properties.end());
  std::vector<std::string_view> b(properties.begin(), properties.end());
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

const LabelDef* Schema::label(std::string_view name) const {
  auto it = labels.find(name);
  return it == labels.end() ? nullptr : &it->second;
}

LabelDef* Schema::label(std::string_view name) {
  auto it = labels.find(name);
  return it == labels.end() ? nullptr : &it->second;
}

const Constraint* Schema::find_constraint(std::span<const Constraint> constraints, std::string_view name) {
  for (const Constraint& c : constraints) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string Schema::join_property_names(std::span<const std::string> names) {
  if (names.empty()) return {};
  std::size_t len = names.size() - 1;
  for (const std::string& n : names) len = checked_add(len, n.size());
  std::string out;
  out.reserve(len);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += '_';
    out += names[i];
  }
  return out;
}

std::string Schema::unique_constraint_name(std::string_view label, std::span<const std::string> properties) {
  return default_name("uniq", label, properties);
}

std::string Schema::index_name(std::string_view label, std::span<const std::string> properties) {
  return default_name("idx", label, properties);
}

CoreResult<void> validate_property_name(std::string_view name) {
  if (name.size() == 1) return {};
  if (name.empty()) return std::unexpected(CoreError::schema("property name must be non-empty"));
  if (name.starts_with("__")) {
    return std::unexpected(CoreError::schema(fmt::format("property name '{}' uses the reserved '__' prefix", name)));
  }
  if (name.starts_with("prop_")) {
    return std::unexpected(
        CoreError::schema(fmt::format("property name '{}' uses the reserved 'prop_' prefix", name)));
  }
  if (name == "lsn" || name == "tombstone" || name == "node_id") {
    return std::unexpected(
        CoreError::schema(fmt::format("property name '{}' collides with an engine-managed column", name)));
  }
  return {};
}

}  // namespace velk
