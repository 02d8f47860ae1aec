#include "storage/manifest/json_fields.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/float_text.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/schema.h"

namespace velk::manifest_json {

void write_key(std::string& out, std::string_view key) {
  if (!out.empty() && out.back() != '{') out.push_back(',');
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

void write_object_key(std::string& out, std::string_view key) { json::write_member_key(key, out); }

void write_string(std::string& out, std::string_view s) { json::write_str(s, out); }

void write_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void write_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void write_uuid(std::string& out, const Uuid& id) {
  char buf[38];
  buf[0] = '"';
  id.write_chars(buf + 1);
  buf[37] = '"';
  out.append(buf, sizeof buf);
}

void write_string_field(std::string& out, std::string_view key, std::string_view value) {
  write_key(out, key);
  write_string(out, value);
}

void write_u64_field(std::string& out, std::string_view key, std::uint64_t value) {
  write_key(out, key);
  write_u64(out, value);
}

void write_bool_field(std::string& out, std::string_view key, bool value) {
  write_key(out, key);
  out.append(value ? "true" : "false");
}

void write_uuid_field(std::string& out, std::string_view key, const Uuid& id) {
  write_key(out, key);
  write_uuid(out, id);
}

void write_utc_timestamp(std::string& out, const timestamp::Timestamp& t) {
  write_key(out, "created_at");
  out.push_back('"');
  timestamp::append_rfc3339(out, t);
  out.push_back('"');
}

void write_sst_kind_field(std::string& out, SstKind kind) {
  write_key(out, "kind");
  out.push_back('"');
  out.append(sst_kind_name(kind));
  out.push_back('"');
}

void write_kind_tag(std::string& out, std::string_view variant) {
  write_key(out, "kind");
  write_string(out, variant);
}

void write_f32_field(std::string& out, std::string_view key, float value) {
  write_key(out, key);
  float_text::append_json_f32(out, value);
}

void write_format_field(std::string& out, IndexFormat format) {
  write_key(out, "format");
  out.push_back('"');
  out.append(index_format_name(format));
  out.push_back('"');
}

void write_paged_field(std::string& out, const std::optional<PagedPropertyIndexDescriptor>& paged) {
  write_key(out, "paged");
  if (!paged) {
    out.append("null");
    return;
  }
  out.append("{\"path\":");
  write_string(out, paged->path);
  out.append(",\"size_bytes\":");
  write_u64(out, paged->size_bytes);
  out.push_back('}');
}

void write_string_array(std::string& out, std::span<const std::string> items) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    write_string(out, items[i]);
  }
  out.push_back(']');
}

void write_byte_array(std::string& out, std::span<const std::uint8_t> bytes) {
  out.push_back('[');
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(',');
    write_u64(out, bytes[i]);
  }
  out.push_back(']');
}

void write_data_type(std::string& out, const DataType& t) {
  if (t.is_vector()) {
    out.append("{\"");
    out.append(t.name());
    out.append("\":{\"dim\":");
    write_u64(out, t.dim());
    out.append("}}");
  } else {
    out.push_back('"');
    out.append(t.name());
    out.push_back('"');
  }
}

void write_property_list(std::string& out, std::span<const PropertyDef> properties) {
  write_key(out, "properties");
  out.push_back('[');
  for (size_t i = 0; i < properties.size(); ++i) {
    const PropertyDef& p = properties[i];
    if (i) out.push_back(',');
    out.append("{\"name\":");
    write_string(out, p.name);
    out.append(",\"data_type\":");
    write_data_type(out, p.data_type);
    out.append(p.nullable ? ",\"nullable\":true" : ",\"nullable\":false");
    out.append(p.unique ? ",\"unique\":true" : ",\"unique\":false");
    out.append(p.indexed ? ",\"indexed\":true}" : ",\"indexed\":false}");
  }
  out.push_back(']');
}

Result<Uuid, json::JsonError> read_uuid(json::Reader& r) {
  auto text = r.read_str("a formatted UUID string");
  if (!text) return std::unexpected(std::move(text).error());
  auto id = Uuid::parse(*text);
  if (!id) return std::unexpected(r.error(fmt::format("UUID parsing failed: {}", id.error())));
  return *id;
}

Result<timestamp::Timestamp, json::JsonError> read_utc_timestamp(json::Reader& r) {
  auto text = r.read_str("an RFC 3339 formatted date and time string");
  if (!text) return std::unexpected(text.error());
  auto t = timestamp::parse_rfc3339(*text);
  if (!t) return std::unexpected(r.error(std::string(t.error().message())));
  return *t;
}

Result<void, json::JsonError> require_finite(double v, std::string_view what) {
  if (std::isfinite(v)) return {};
  return std::unexpected(json::JsonError{fmt::format("{} must be a finite number", what), 0, 0});
}

}  // namespace velk::manifest_json
