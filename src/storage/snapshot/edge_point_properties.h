#pragma once

// The properties carried by a live edge-point record: one JSON object of
// tagged values, followed by JSON whitespace only.

#include <string_view>

#include "core/json_error.h"
#include "core/result.h"
#include "storage/record/value.h"
#include "storage/storage_error.h"

namespace velk {

Result<PropertyMap, json::JsonError> edge_point_properties_from_json(std::string_view bytes);
// Invariant "edge-point properties decode: {}".
StorageError edge_point_properties_error(const json::JsonError& error);

}  // namespace velk
