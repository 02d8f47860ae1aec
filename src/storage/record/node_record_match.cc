#include "storage/record/node_record_match.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/float_text.h"
#include "core/json_writer.h"
#include "storage/record/plain_node_record.h"
#include "storage/record/write_record.h"

namespace velk {

namespace {

// The offset of the properties object in every record write_node_record writes.
constexpr size_t kNodeMatchPropertiesAt = std::string_view("{\"properties\":").size();

// Whether the value writer writes `value` as `token`, a plain value token;
// false for kinds it writes as objects or arrays, which no plain token is.
bool plain_token_written_for(const Value& value, std::string_view token, std::string& scratch) {
  switch (value.kind()) {
    case Value::Kind::Null:
      return token == "null";
    case Value::Kind::Bool:
      return token == (*value.as_bool() ? "true" : "false");
    case Value::Kind::Str: {
      // A plain string token holds nothing the writer escapes: its body is
      // the text itself.
      const std::string& s = *value.as_str();
      return token.size() == s.size() + 2 && token.front() == '"' && std::memcmp(token.data() + 1, s.data(), s.size()) == 0;
    }
    case Value::Kind::I64:
      scratch.clear();
      json::write_i64(*value.as_i64(), scratch);
      return scratch == token;
    case Value::Kind::F64: {
      const double d = *value.as_f64();
      // The record writer refuses what is not finite.
      if (!std::isfinite(d)) return false;
      // The writer writes the double such a token reads as the token again,
      // and any other double otherwise: comparing the doubles is enough.
      if (written_short_decimal(token)) {
        double read = 0;
        const auto r = std::from_chars(token.data(), token.data() + token.size(), read, std::chars_format::general);
        return r.ec == std::errc() && r.ptr == token.data() + token.size() &&
               std::bit_cast<uint64_t>(read) == std::bit_cast<uint64_t>(d);
      }
      scratch.clear();
      float_text::append_json_f64(scratch, d);
      return scratch == token;
    }
    default:
      return false;
  }
}

bool plain_record_written_for(const NodeWriteRecord& record, const PlainNodeRecord& plain, std::string& scratch) {
  if (plain.schema_version != record.schema_version || plain.labels.size() != record.labels.size() ||
      !std::equal(plain.labels.begin(), plain.labels.end(), record.labels.begin()) ||
      plain.entries.size() != record.properties.size()) {
    return false;
  }
  size_t i = 0;
  for (const auto& [name, value] : record.properties) {
    const PlainNodeRecord::Entry& e = plain.entries[i++];
    if (e.name != name || !plain_token_written_for(value, PlainNodeRecord::value_bytes(e), scratch)) return false;
  }
  return true;
}

}  // namespace

bool node_record_writes(const NodeWriteRecord& record, std::string_view bytes,
                        std::pair<size_t, size_t>& properties_json) {
  thread_local PlainNodeRecord plain;
  thread_local std::string scratch;
  if (read_plain_node_record(bytes, plain)) {
    if (!plain_record_written_for(record, plain, scratch)) return false;
    // The object closes right after its last entry.
    const size_t end = plain.entries.empty()
                           ? kNodeMatchPropertiesAt + 2
                           : static_cast<size_t>(plain.entries.back().bytes.data() - bytes.data()) +
                                 plain.entries.back().bytes.size() + 1;
    properties_json = {kNodeMatchPropertiesAt, end - kNodeMatchPropertiesAt};
    return true;
  }
  std::pair<size_t, size_t> at;
  if (!write_node_record(record.properties, record.schema_version, record.labels, scratch, &at)) return false;
  const bool same = scratch == bytes;
  release_large_scratch(scratch);
  if (same) properties_json = at;
  return same;
}

}  // namespace velk
