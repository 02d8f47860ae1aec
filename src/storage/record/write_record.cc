#include "storage/record/write_record.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/env.h"
#include "core/env_version.h"
#include "core/json_reader.h"
#include "core/result.h"
#include "core/json_writer.h"
#include "core/float_text.h"
#include "storage/record/plain_node_record.h"

namespace velk {

namespace {

// Levels a reader opens before reaching a property's value: the record's
// object and the properties object.
constexpr uint32_t kRecordNesting = 2;

// Refuses what the write path would log but no reader could decode again:
// such a record would fail every later read, recovery included.
std::optional<StorageError> unreadable_property(const PropertyMap& properties) {
  if (auto name = properties.non_finite_number_property()) {
    return StorageError(
        json::JsonError{fmt::format("property `{}` holds a non-finite number, which a record cannot store", *name)});
  }
  if (auto name = properties.non_finite_vector_property()) {
    return StorageError(json::JsonError{fmt::format("property `{}` holds a non-finite vector element", *name)});
  }
  for (const auto& [name, value] : properties) {
    if (kRecordNesting + value.json_nesting() > json::kMaxDepth) {
      return StorageError(json::JsonError{
          fmt::format("property `{}` is nested deeper than {} levels of JSON", name, json::kMaxDepth)});
    }
  }
  return std::nullopt;
}

// Written over `out`, which keeps its capacity from record to record.
void begin_record(const PropertyMap& properties, uint64_t schema_version, std::string& out,
                  std::pair<size_t, size_t>* properties_json = nullptr) {
  out.assign("{\"properties\":");
  const size_t begin = out.size();
  properties.to_json(out);
  if (properties_json) *properties_json = {begin, out.size() - begin};
  out += ",\"schema_version\":";
  json::write_u64(schema_version, out);
}

// Records are written here and copied once into their own exact block.
std::string& record_scratch() {
  thread_local std::string scratch;
  return scratch;
}

SharedBytes copy_out(std::string& scratch) {
  SharedBytes bytes{std::string_view(scratch)};
  release_large_scratch(scratch);
  return bytes;
}

using json::JsonResult;

#define RECORD_TRY(expr)                                          \
  do {                                                            \
    auto&& r_ = (expr);                                           \
    if (!r_) return std::unexpected(std::move(r_).error());       \
  } while (0)

JsonResult<void> read_labels_into(json::Reader& r, std::vector<uint32_t>& labels) {
  RECORD_TRY(r.begin_array());
  labels.clear();
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) break;
    auto id = r.read_u32();
    if (!id) return std::unexpected(std::move(id).error());
    labels.push_back(*id);
  }
  return {};
}

JsonResult<std::vector<uint32_t>> read_labels(json::Reader& r) {
  std::vector<uint32_t> labels;
  RECORD_TRY(read_labels_into(r, labels));
  return labels;
}

// Reads either record: `labels` is null for an edge record, which then
// skips a "labels" member like any other unknown one.
JsonResult<void> read_record(std::string_view bytes, std::string_view struct_name, PropertyMap& properties,
                             uint64_t& schema_version, std::vector<uint32_t>* labels,
                             const std::span<const std::string>* only = nullptr) {
  // Read in place: a caller decoding many records reuses one record's storage.
  properties.clear();
  schema_version = 0;
  if (labels) labels->clear();
  auto read_properties = [&](json::Reader& r) { return PropertyMap::read_json(r, only, properties); };
  json::Reader r(bytes);
  switch (r.peek()) {
    case json::Kind::Object: {
      RECORD_TRY(r.begin_object());
      bool seen_properties = false, seen_version = false, seen_labels = false;
      for (;;) {
        auto key = r.next_key();
        if (!key) return std::unexpected(std::move(key).error());
        if (!*key) break;
        std::string_view name = **key;
        bool* seen = name == "properties"                 ? &seen_properties
                     : name == "schema_version"           ? &seen_version
                     : (labels && name == "labels")       ? &seen_labels
                                                          : nullptr;
        if (!seen) {
          RECORD_TRY(r.skip_value());
          continue;
        }
        if (*seen) return std::unexpected(r.key_error(json::duplicate_field(name)));
        *seen = true;
        if (seen == &seen_properties) {
          RECORD_TRY(read_properties(r));
        } else if (seen == &seen_version) {
          auto v = r.read_u64();
          if (!v) return std::unexpected(std::move(v).error());
          schema_version = *v;
        } else {
          RECORD_TRY(read_labels_into(r, *labels));
        }
      }
      break;
    }
    case json::Kind::Array: {
      RECORD_TRY(r.begin_array());
      auto more = r.next_element();
      if (!more) return std::unexpected(std::move(more).error());
      if (!*more) break;
      RECORD_TRY(read_properties(r));

      more = r.next_element();
      if (!more) return std::unexpected(std::move(more).error());
      if (!*more) break;
      auto v = r.read_u64();
      if (!v) return std::unexpected(std::move(v).error());
      schema_version = *v;

      if (labels) {
        more = r.next_element();
        if (!more) return std::unexpected(std::move(more).error());
        if (!*more) break;
        RECORD_TRY(read_labels_into(r, *labels));
      }
      RECORD_TRY(r.end_array());
      break;
    }
    default:
      return std::unexpected(r.invalid_type_here(struct_name));
  }
  return r.finish();
}

#undef RECORD_TRY

}  // namespace

StorageResult<SharedBytes> NodeWriteRecord::to_json() const {
  std::string& out = record_scratch();
  VELK_TRY(write_node_record(properties, schema_version, labels, out));
  return copy_out(out);
}

StorageResult<SharedBytes> NodeWriteRecord::to_json(std::pair<size_t, size_t>& properties_json) const {
  std::string& out = record_scratch();
  VELK_TRY(write_node_record(properties, schema_version, labels, out, &properties_json));
  return copy_out(out);
}

StorageResult<void> NodeWriteRecord::check_encodable() const {
  if (auto err = unreadable_property(properties)) return std::unexpected(std::move(*err));
  return {};
}

StorageResult<void> write_node_record(const PropertyMap& properties, uint64_t schema_version,
                                      std::span<const uint32_t> labels, std::string& out,
                                      std::pair<size_t, size_t>* properties_json) {
  if (auto err = unreadable_property(properties)) return std::unexpected(std::move(*err));
  begin_record(properties, schema_version, out, properties_json);
  out += ",\"labels\":[";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i) out.push_back(',');
    json::write_u64(labels[i], out);
  }
  out += "]}";
  return {};
}

void release_large_scratch(std::string& scratch) {
  // A rare huge record should not stay allocated for the thread's life.
  if (scratch.capacity() > (std::size_t{1} << 20)) std::string().swap(scratch);
}

StorageResult<void> write_edge_record(const PropertyMap& properties, uint64_t schema_version, std::string& out) {
  if (auto err = unreadable_property(properties)) return std::unexpected(std::move(*err));
  begin_record(properties, schema_version, out);
  out.push_back('}');
  return {};
}

StorageResult<SharedBytes> encode_edge_write_record(const PropertyMap& properties, uint64_t schema_version) {
  std::string& out = record_scratch();
  VELK_TRY(write_edge_record(properties, schema_version, out));
  return copy_out(out);
}

bool plain_node_decodes() {
  return !env::per_environment([] { return env::switch_on("VELKDB_NODE_RECORDS_READER"); });
}

Result<NodeWriteRecord, json::JsonError> NodeWriteRecord::from_json(std::string_view bytes) {
  return from_json(bytes, plain_node_decodes());
}

Result<NodeWriteRecord, json::JsonError> NodeWriteRecord::from_json(std::string_view bytes, bool plain) {
  NodeWriteRecord rec;
  if (plain && decode_plain_node_record(bytes, rec)) return rec;
  if (auto r = read_record(bytes, "struct NodeWriteRecord", rec.properties, rec.schema_version, &rec.labels); !r) {
    return std::unexpected(std::move(r).error());
  }
  return rec;
}

Result<void, json::JsonError> NodeWriteRecord::read_json(std::string_view bytes,
                                                        std::optional<std::span<const std::string>> only,
                                                        NodeWriteRecord& into) {
  if (!only && plain_node_decodes() && decode_plain_node_record(bytes, into)) return {};
  const std::span<const std::string>* names = only ? &*only : nullptr;
  return read_record(bytes, "struct NodeWriteRecord", into.properties, into.schema_version, &into.labels, names);
}

Result<NodeWriteRecord, json::JsonError> NodeWriteRecord::from_json(std::string_view bytes,
                                                                   std::span<const std::string> only) {
  NodeWriteRecord rec;
  if (auto r = read_record(bytes, "struct NodeWriteRecord", rec.properties, rec.schema_version, &rec.labels, &only);
      !r) {
    return std::unexpected(std::move(r).error());
  }
  return rec;
}

std::optional<std::vector<uint32_t>> NodeWriteRecord::peek_labels(std::string_view bytes) {
  json::Reader r(bytes);
  std::vector<uint32_t> labels;
  if (r.peek() == json::Kind::Object) {
    if (!r.begin_object()) return std::nullopt;
    bool seen_properties = false, seen_version = false, seen_labels = false;
    for (;;) {
      auto key = r.next_key();
      if (!key) return std::nullopt;
      if (!*key) break;
      std::string_view name = **key;
      bool* seen = name == "properties" ? &seen_properties
                   : name == "schema_version" ? &seen_version
                   : name == "labels" ? &seen_labels
                                      : nullptr;
      if (seen && *seen) return std::nullopt;  // a duplicate: the full decode reports it
      if (seen) *seen = true;
      if (seen == &seen_labels) {
        auto l = read_labels(r);
        if (!l) return std::nullopt;
        labels = std::move(*l);
      } else if (seen == &seen_version) {
        if (!r.read_u64()) return std::nullopt;
      } else if ((seen && r.peek() != json::Kind::Object) || !r.skip_value()) {
        return std::nullopt;
      }
    }
  } else {
    // The array form: properties, schema version, labels; trailing members may be absent.
    if (!r.begin_array()) return std::nullopt;
    for (int i = 0;; ++i) {
      auto more = r.next_element();
      if (!more) return std::nullopt;
      if (!*more) break;
      if (i == 2) {
        auto l = read_labels(r);
        if (!l) return std::nullopt;
        labels = std::move(*l);
      } else if (i > 2 || (i == 0 && r.peek() != json::Kind::Object) ||
                 !(i == 1 ? r.read_u64().has_value() : r.skip_value().has_value())) {
        return std::nullopt;
      }
    }
  }
  if (!r.finish()) return std::nullopt;
  return labels;
}

namespace {

// The length of a string token at the start of `text` whose characters are
// printable ASCII that the writer copies as they are, or 0.
size_t plain_string_length(std::string_view text) {
  if (text.empty() || text[0] != '"') return 0;
  for (size_t i = 1; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"') return i + 1;
    if (c < 0x20 || c > 0x7E || c == '\\') return 0;
  }
  return 0;
}

bool all_decimal_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char d) { return d >= '0' && d <= '9'; });
}

// Whether `token` is a plain decimal of at most 15 significant digits,
// between 1e-5 and 1e16, laid out as the float writer lays it out: no
// leading zero but a lone "0.", no trailing zero but a lone ".0". Any
// decimal of at most 15 digits comes back through the double nearest to
// it, and no shorter or other one reads as that double, so these digits
// are its shortest text: the write-back would give the token again.
bool short_decimal_as_written(std::string_view token) {
  const size_t at = token.starts_with('-') ? 1 : 0;
  const size_t dot = token.find('.', at);
  if (dot == std::string_view::npos || dot == at || dot + 1 >= token.size()) return false;
  const std::string_view whole = token.substr(at, dot - at);
  const std::string_view frac = token.substr(dot + 1);
  if (!all_decimal_digits(whole) || !all_decimal_digits(frac)) return false;
  size_t significant = 0;
  if (whole != "0") {
    if (whole[0] == '0' || whole.size() > 16) return false;
    if (frac == "0") {
      significant = whole.find_last_not_of('0') + 1;
    } else {
      if (frac.back() == '0') return false;
      significant = whole.size() + frac.size();
    }
  } else {
    const size_t zeros = frac.find_first_not_of('0');
    if (zeros == std::string_view::npos || zeros > 4 || frac.back() == '0') return false;
    significant = frac.size() - zeros;
  }
  return significant <= 15;
}

// The length of a scalar value at the start of `text` that Value::to_json
// writes back to the same text, or 0.
size_t plain_scalar_length(std::string_view text, std::string& scratch) {
  if (text.empty()) return 0;
  const char c = text[0];
  if (c == '"') return plain_string_length(text);
  for (std::string_view word : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
    if (text.starts_with(word)) return word.size();
  }
  if (c != '-' && (c < '0' || c > '9')) return 0;
  size_t n = 0;
  while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '-' || text[n] == '+' ||
                             text[n] == '.' || text[n] == 'e' || text[n] == 'E')) {
    ++n;
  }
  const std::string_view token = text.substr(0, n);
  // A short plain integer is written back as its own digits: only a sign,
  // a leading zero or more digits than an int64 surely holds need the
  // reader. Most edge values are such integers, and the parse showed.
  if (const size_t digits = token.size() - (c == '-'); digits >= 1 && digits <= 18) {
    const std::string_view body = token.substr(c == '-');
    if (all_decimal_digits(body) && (body[0] != '0' || (digits == 1 && c != '-'))) return n;
  }
  // Likewise a short float: the shortest-text write-back costs more than
  // the rest of the record's checks.
  if (short_decimal_as_written(token)) return n;
  // Read as the record reader reads it, written as the value writer
  // writes it: the token must come back unchanged.
  json::Reader r(token);
  auto number = r.read_number();
  if (!number || !r.finish()) return 0;
  scratch.clear();
  switch (number->type) {
    case json::Number::Type::I64: json::write_i64(number->i, scratch); break;
    case json::Number::Type::U64:
      if (number->u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return 0;
      json::write_i64(static_cast<int64_t>(number->u), scratch);
      break;
    case json::Number::Type::F64: float_text::append_json_f64(scratch, number->f); break;
  }
  return scratch == token ? n : 0;
}

}  // namespace

bool written_short_decimal(std::string_view token) { return short_decimal_as_written(token); }

std::optional<PlainEdgeRecord> plain_edge_record(std::string_view bytes) {
  constexpr std::string_view kHead = "{\"properties\":";
  constexpr std::string_view kVersion = ",\"schema_version\":";
  if (!bytes.starts_with(kHead)) return std::nullopt;
  std::string_view rest = bytes.substr(kHead.size());
  if (rest.empty() || rest[0] != '{') return std::nullopt;
  thread_local std::string scratch;
  size_t at = 1;
  std::string_view last_name;
  // Members until the closing brace; `{}` has none.
  for (bool first = true; !(first && at < rest.size() && rest[at] == '}'); first = false) {
    const size_t name_len = plain_string_length(rest.substr(at));
    if (name_len == 0) return std::nullopt;
    const std::string_view name = rest.substr(at + 1, name_len - 2);
    // Names the reader would sort, or merge, are not in written form.
    if (!first && !(last_name < name)) return std::nullopt;
    last_name = name;
    at += name_len;
    if (at >= rest.size() || rest[at] != ':') return std::nullopt;
    ++at;
    const size_t value_len = plain_scalar_length(rest.substr(at), scratch);
    if (value_len == 0) return std::nullopt;
    at += value_len;
    if (at >= rest.size()) return std::nullopt;
    if (rest[at] == '}') break;
    if (rest[at] != ',') return std::nullopt;
    ++at;
  }
  PlainEdgeRecord out;
  out.properties_json = rest.substr(0, at + 1);
  rest = rest.substr(at + 1);
  if (!rest.starts_with(kVersion)) return std::nullopt;
  rest = rest.substr(kVersion.size());
  if (rest.size() < 2 || rest.back() != '}') return std::nullopt;
  const std::string_view digits = rest.substr(0, rest.size() - 1);
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out.schema_version);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return out;
}

Result<EdgeWriteRecord, json::JsonError> EdgeWriteRecord::from_json(std::string_view bytes) {
  EdgeWriteRecord rec;
  if (auto r = read_record(bytes, "struct EdgeWriteRecord", rec.properties, rec.schema_version, nullptr); !r) {
    return std::unexpected(std::move(r).error());
  }
  return rec;
}

}  // namespace velk
