#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "storage/storage_error.h"

namespace velk {

// The ceilings shared by the writer and the readers of node property pages.
// The same values bound what a writer may produce and what a reader accepts,
// so an object written under some limits reads under the same or larger ones.
struct NodePropertyLimits {
  uint64_t sort_memory_bytes = 8388608;
  uint64_t page_target_bytes = 1048576;
  uint64_t max_value_bytes = 67108864;
  uint64_t max_page_bytes = 68157440;
  uint64_t max_catalog_bytes = 16777216;
  uint64_t max_value_elements = 1000000;
  uint64_t max_name_bytes = 1024;
  uint64_t max_index_query_bytes = 16777216;
  uint64_t max_query_rows = 1000000;
  uint32_t max_properties = 65536;
  uint16_t max_value_depth = 32;

  // What a variable lookup sees: unset, set to valid UTF-8 text, or set to
  // bytes that are not UTF-8.
  struct EnvValue {
    std::string text;
    bool valid_utf8 = true;
  };
  using Lookup = std::function<std::optional<EnvValue>(const char*)>;

  // Reads the eleven VELKDB_NODE_PROPERTY_* variables afresh (nothing is
  // cached), applies the defaults and validates; the first bad variable, in
  // reading order, decides the error.
  static StorageResult<NodePropertyLimits> from_env();
  static StorageResult<NodePropertyLimits> from_lookup(const Lookup& lookup);

  StorageResult<void> validate() const;

  bool operator==(const NodePropertyLimits&) const = default;
};

}  // namespace velk
