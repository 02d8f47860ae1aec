#include "storage/session/schema_declaration.h"

namespace velk {

StorageResult<void> declare_property(Schema& schema, std::string_view label, std::string_view property,
                                     const DataType& data_type, bool unique, bool indexed) {
  auto it = schema.labels.find(label);
  if (it == schema.labels.end()) {
    it = schema.labels.emplace(std::string(label), LabelDef{std::string(label), {}}).first;
  }
  auto& props = it->second.properties;
  for (auto& p : props) {
    if (p.name == property) {
      p.unique = p.unique || unique;
      p.indexed = p.indexed || indexed;
      return {};
    }
  }
  if (property.empty()) return std::unexpected(StorageError(CoreError::schema("property name must be non-empty")));
  if (auto ok = validate_property_name(property); !ok) return std::unexpected(StorageError(ok.error()));
  props.push_back(PropertyDefRepr{std::string(property), data_type, true, unique, indexed});
  return {};
}

const PropertyDefRepr* label_property(const LabelDef* label, std::span<const std::string> names) {
  if (!label || names.empty()) return nullptr;
  for (const auto& p : label->properties) {
    if (p.name == names.front()) return &p;
  }
  return nullptr;
}

}  // namespace velk
