#pragma once

// The record of many nodes that hold the same property names and labels,
// written from their values alone: the names' JSON and the record's tail
// are made once. The bytes are write_node_record's.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "storage/record/value.h"
#include "storage/storage_error.h"

namespace velk {

class NodeRecordLayout {
 public:
  // `names` as a PropertyMap holding them iterates them.
  NodeRecordLayout(std::span<const std::string> names, uint64_t schema_version, std::vector<uint32_t> labels);

  // write_node_record(properties, schema_version, labels, out); a map of
  // other names, or a value a record check could refuse, takes that road.
  StorageResult<void> write(const PropertyMap& properties, std::string& out) const;

 private:
  std::vector<std::string> names_;
  std::vector<std::string> heads_;  // what precedes each value
  std::string tail_;
  uint64_t schema_version_ = 0;
  std::vector<uint32_t> labels_;
};

}  // namespace velk
