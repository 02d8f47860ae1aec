#pragma once

// Field writers shared by the manifest records. Each appends one member to
// an object being written compactly, with a comma unless the member opens
// the object (the buffer then ends in "{").

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_error.h"
#include "core/result.h"
#include "core/timestamp.h"
#include "core/uuid.h"
#include "storage/manifest/index_descriptors.h"
#include "storage/manifest/sst_kind.h"

namespace velk {
class DataType;
struct PropertyDef;
}


namespace velk::json {
class Reader;
}

namespace velk::manifest_json {

// `,"key":`, or `"key":` right after "{".
void write_key(std::string& out, std::string_view key);
void write_object_key(std::string& out, std::string_view key);
void write_string_field(std::string& out, std::string_view key, std::string_view value);
void write_u64_field(std::string& out, std::string_view key, std::uint64_t value);
void write_bool_field(std::string& out, std::string_view key, bool value);
void write_uuid_field(std::string& out, std::string_view key, const Uuid& id);
void write_utc_timestamp(std::string& out, const timestamp::Timestamp& t);
void write_sst_kind_field(std::string& out, SstKind kind);
void write_kind_tag(std::string& out, std::string_view variant);
// Writes null for a non-finite value, which no reader takes back; callers
// check finiteness first (see `require_finite`).
void write_f32_field(std::string& out, std::string_view key, float value);
// `"key":[...]`, each item written by its own `to_json(out)`.
template <class T>
void write_record_list(std::string& out, std::string_view key, const std::vector<T>& items) {
  write_key(out, key);
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    items[i].to_json(out);
  }
  out.push_back(']');
}
void write_format_field(std::string& out, IndexFormat format);
void write_paged_field(std::string& out, const std::optional<PagedPropertyIndexDescriptor>& paged);

// The data type value alone: a variant name, or {"FloatVector":{"dim":N}}.
void write_data_type(std::string& out, const DataType& t);
// "properties" and the array of declarations, [] when empty.
void write_property_list(std::string& out, std::span<const PropertyDef> properties);

void write_u64(std::string& out, std::uint64_t v);
void write_i64(std::string& out, std::int64_t v);
void write_string(std::string& out, std::string_view s);
void write_uuid(std::string& out, const Uuid& id);
void write_string_array(std::string& out, std::span<const std::string> items);
void write_byte_array(std::string& out, std::span<const std::uint8_t> bytes);

// The writer's refusal of a float that has no JSON number.
Result<void, json::JsonError> require_finite(double v, std::string_view what);

// A JSON string holding an RFC 3339 date-time with any offset, in UTC.
Result<timestamp::Timestamp, json::JsonError> read_utc_timestamp(json::Reader& r);

// A JSON string holding a UUID in any accepted form.
Result<Uuid, json::JsonError> read_uuid(json::Reader& r);

}  // namespace velk::manifest_json
