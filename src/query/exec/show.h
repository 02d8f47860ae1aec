#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "query/exec/values/value.h"
#include "storage/manifest/manifest.h"

namespace velk::exec::schema {

struct ShowEntry {
  std::string name;
  std::string_view type;  // "RANGE", "VECTOR", "FULLTEXT" or "UNIQUENESS"
  std::string label;
  std::vector<std::string> properties;

  // Field by field: name, type, label, properties (bytes; a prefix first).
  static bool less_than(const ShowEntry& a, const ShowEntry& b);
};

std::vector<Row> show_indexes(const Manifest& manifest);
std::vector<Row> show_constraints(const Manifest& manifest);
const std::vector<std::string>& show_columns();
Row show_row(const ShowEntry& entry);

}  // namespace velk::exec::schema
