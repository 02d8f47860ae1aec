#pragma once

#include <string>

#include "core/json_error.h"
#include "core/result.h"
#include "core/schema.h"

namespace velk::json {
class Reader;
}

namespace velk::schema_json {

// Appends the schema object: "version", "labels" and "edge_types" (maps in
// key order), "constraints", "indexes".
void to_json(std::string& out, const Schema& schema);

// Reads the schema value; every stored property name must pass
// validate_property_name, or the whole read fails.
Result<Schema, json::JsonError> from_json(json::Reader& r);

// The data type value alone (see manifest_json::write_data_type).
Result<DataType, json::JsonError> read_data_type(json::Reader& r);

}  // namespace velk::schema_json
