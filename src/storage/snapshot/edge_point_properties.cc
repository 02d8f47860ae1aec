#include "storage/snapshot/edge_point_properties.h"

#include <fmt/format.h>

#include "core/json_reader.h"

namespace velk {

Result<PropertyMap, json::JsonError> edge_point_properties_from_json(std::string_view bytes) {
  json::Reader r(bytes);
  auto map = PropertyMap::from_json(r);
  if (!map) return std::unexpected(std::move(map).error());
  if (auto end = r.finish(); !end) return std::unexpected(std::move(end).error());
  return std::move(*map);
}

StorageError edge_point_properties_error(const json::JsonError& error) {
  return StorageError::invariant(fmt::format("edge-point properties decode: {}", error.to_string()));
}

}  // namespace velk
