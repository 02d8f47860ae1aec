#include "storage/record/node_record_match.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "core/float_text.h"
#include "core/json_writer.h"
#include "storage/record/write_record.h"

namespace velk {

namespace {

// The offset of the properties object in every record write_node_record writes.
constexpr size_t kNodeMatchPropertiesAt = std::string_view("{\"properties\":").size();

// Kinds whose writing can fail (non-finite elements, nesting) or that are
// rare in stored records: those records are written whole and compared.
bool written_whole(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Vec:
    case Value::Kind::VecI8:
    case Value::Kind::List:
    case Value::Kind::Map:
      return true;
    default:
      return false;
  }
}

// Whether `rest` starts with `piece`; if so, drops it.
bool take_written(std::string_view& rest, std::string_view piece) {
  if (!rest.starts_with(piece)) return false;
  rest.remove_prefix(piece.size());
  return true;
}

// Whether the value writer writes the finite `d` as the number token at the
// start of `rest` (which ends where the record's next ',' or '}' does).
bool take_written_f64(std::string_view& rest, double d, std::string& scratch) {
  const std::string_view token = rest.substr(0, rest.find_first_of(",}"));
  bool same;
  if (written_short_decimal(token)) {
    // The writer writes the double such a token reads as the token again,
    // and any other double otherwise: comparing the doubles is enough.
    double read = 0;
    const auto r = std::from_chars(token.data(), token.data() + token.size(), read, std::chars_format::general);
    same = r.ec == std::errc() && r.ptr == token.data() + token.size() &&
           std::bit_cast<uint64_t>(read) == std::bit_cast<uint64_t>(d);
  } else {
    scratch.clear();
    float_text::append_json_f64(scratch, d);
    same = scratch == token;
  }
  if (same) rest.remove_prefix(token.size());
  return same;
}

// Whether `rest` starts with `s` as write_str writes it; if so, drops it.
bool take_written_str(std::string_view& rest, std::string_view s, std::string& scratch) {
  if (!json::written_unescaped(s)) {
    scratch.clear();
    json::write_str(s, scratch);
    return take_written(rest, scratch);
  }
  if (rest.size() < s.size() + 2 || rest[0] != '"' || rest[s.size() + 1] != '"' ||
      rest.substr(1, s.size()) != s) {
    return false;
  }
  rest.remove_prefix(s.size() + 2);
  return true;
}

bool take_char(std::string_view& rest, char c) {
  if (rest.empty() || rest[0] != c) return false;
  rest.remove_prefix(1);
  return true;
}

// The record written piece by piece, each piece compared as it is written.
bool written_in_pieces(const NodeWriteRecord& record, std::string_view bytes,
                       std::pair<size_t, size_t>& properties_json, std::string& piece) {
  std::string_view rest = bytes;
  if (!take_written(rest, "{\"properties\":{")) return false;
  bool first = true;
  for (const auto& [name, value] : record.properties) {
    if (!first && !take_char(rest, ',')) return false;
    first = false;
    if (!take_written_str(rest, name, piece) || !take_char(rest, ':')) return false;
    bool same;
    switch (value.kind()) {
      case Value::Kind::F64:
        // The record writer refuses what is not finite.
        same = std::isfinite(*value.as_f64()) && take_written_f64(rest, *value.as_f64(), piece);
        break;
      case Value::Kind::Str:
        same = take_written_str(rest, *value.as_str(), piece);
        break;
      case Value::Kind::I64: {
        char digits[24];
        const auto r = std::to_chars(digits, digits + sizeof digits, *value.as_i64());
        same = take_written(rest, std::string_view(digits, static_cast<size_t>(r.ptr - digits)));
        break;
      }
      default:
        piece.clear();
        value.to_json(piece);
        same = take_written(rest, piece);
        break;
    }
    if (!same) return false;
  }
  if (!take_written(rest, "}")) return false;
  const size_t properties_end = bytes.size() - rest.size();
  piece.assign(",\"schema_version\":");
  json::write_u64(record.schema_version, piece);
  piece += ",\"labels\":[";
  for (size_t i = 0; i < record.labels.size(); ++i) {
    if (i) piece.push_back(',');
    json::write_u64(record.labels[i], piece);
  }
  piece += "]}";
  if (rest != piece) return false;
  properties_json = {kNodeMatchPropertiesAt, properties_end - kNodeMatchPropertiesAt};
  return true;
}

}  // namespace

bool node_record_writes(const NodeWriteRecord& record, std::string_view bytes,
                        std::pair<size_t, size_t>& properties_json) {
  thread_local std::string scratch;
  bool whole = false;
  for (const auto& entry : record.properties) whole = whole || written_whole(entry.second);
  if (!whole) {
    const bool same = written_in_pieces(record, bytes, properties_json, scratch);
    release_large_scratch(scratch);
    return same;
  }
  std::pair<size_t, size_t> at;
  if (!write_node_record(record.properties, record.schema_version, record.labels, scratch, &at)) return false;
  const bool same = scratch == bytes;
  release_large_scratch(scratch);
  if (same) properties_json = at;
  return same;
}

}  // namespace velk
