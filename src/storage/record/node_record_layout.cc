#include "storage/record/node_record_layout.h"

#include "core/json_writer.h"
#include "storage/record/plain_node_record.h"
#include "storage/record/write_record.h"

namespace velk {

NodeRecordLayout::NodeRecordLayout(std::span<const std::string> names, uint64_t schema_version,
                                   std::vector<uint32_t> labels)
    : names_(names.begin(), names.end()), schema_version_(schema_version), labels_(std::move(labels)) {
  for (size_t i = 0; i < names.size(); ++i) {
    std::string head = i == 0 ? "{\"properties\":{" : ",";
    json::write_str(names[i], head);
    head.push_back(':');
    heads_.push_back(std::move(head));
  }
  tail_ = names.empty() ? "{\"properties\":{}" : "}";
  tail_ += ",\"schema_version\":";
  json::write_u64(schema_version, tail_);
  tail_ += ",\"labels\":[";
  for (size_t i = 0; i < labels_.size(); ++i) {
    if (i) tail_.push_back(',');
    json::write_u64(labels_[i], tail_);
  }
  tail_ += "]}";
}

StorageResult<void> NodeRecordLayout::write(const PropertyMap& properties, std::string& out) const {
  bool fits = properties.size() == names_.size();
  size_t at = 0;
  for (auto it = properties.begin(); fits && it != properties.end(); ++it, ++at) {
    fits = it->first == names_[at] && is_plain_edit_value(it->second);
  }
  if (!fits) return write_node_record(properties, schema_version_, labels_, out);
  out.clear();
  size_t i = 0;
  for (const auto& [name, value] : properties) {
    out += heads_[i++];
    value.to_json(out);
  }
  out += tail_;
  return {};
}

}  // namespace velk
