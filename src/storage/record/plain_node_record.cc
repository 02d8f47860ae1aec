#include "storage/record/plain_node_record.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "core/float_text.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "storage/record/write_record.h"

namespace velk {

namespace {

constexpr size_t kNone = std::string_view::npos;
constexpr std::string_view kPlainRecordHead = "{\"properties\":{";
constexpr std::string_view kPlainRecordVersion = ",\"schema_version\":";
constexpr std::string_view kLabels = ",\"labels\":[";
constexpr std::string_view kTail = "]}";

char char_at(std::string_view s, size_t i) { return i < s.size() ? s[i] : '\0'; }

// A string token that json::write_str writes as it stands (no byte it would
// escape, valid UTF-8): the position past its closing quote.
size_t plain_string(std::string_view s, size_t i) {
  if (char_at(s, i) != '"') return kNone;
  const size_t body = ++i;
  bool high = false;
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') break;
    if (c == '\\' || c < 0x20) return kNone;
    high = high || c >= 0x80;
  }
  if (i >= s.size()) return kNone;
  if (high && !text::is_valid_utf8(s.substr(body, i - body))) return kNone;
  return i + 1;
}

// Digits as std::to_chars writes them (no leading zero), at most `max`.
size_t plain_digits(std::string_view s, size_t i, size_t max) {
  const size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  const size_t n = i - start;
  if (n == 0 || n > max || (n > 1 && s[start] == '0')) return kNone;
  return i;
}

// Integers below 10^18 are read back as I64 whatever their digits: no
// reader and writer round trip is needed to know they keep their bytes.
constexpr size_t kIntegerDigits = 18;

// Any other number is taken when the value writer writes what the reader
// reads from it as the same token (so "1.50", "1e2", "-0" and integers past
// the signed range are refused).
size_t plain_number(std::string_view s, size_t i) {
  const size_t fast = char_at(s, i) == '-' ? (char_at(s, i + 1) == '0' ? kNone : plain_digits(s, i + 1, kIntegerDigits))
                                           : plain_digits(s, i, kIntegerDigits);
  const char next = char_at(s, fast);
  if (fast != kNone && next != '.' && next != 'e' && next != 'E' && !(next >= '0' && next <= '9')) return fast;
  size_t end = i;
  while (end < s.size() && ((s[end] >= '0' && s[end] <= '9') || s[end] == '-' || s[end] == '+' || s[end] == '.' ||
                            s[end] == 'e' || s[end] == 'E')) {
    ++end;
  }
  const std::string_view token = s.substr(i, end - i);
  if (written_short_decimal(token)) return end;
  json::Reader r(token);
  auto number = r.read_number();
  if (!number || !r.finish()) return kNone;
  thread_local std::string again;
  again.clear();
  switch (number->type) {
    case json::Number::Type::I64: json::write_i64(number->i, again); break;
    case json::Number::Type::U64:
      if (number->u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return kNone;
      json::write_i64(static_cast<int64_t>(number->u), again);
      break;
    case json::Number::Type::F64: float_text::append_json_f64(again, number->f); break;
  }
  return again == token ? end : kNone;
}

size_t plain_value(std::string_view s, size_t i) {
  switch (char_at(s, i)) {
    case '"':
      return plain_string(s, i);
    case 't':
      return s.substr(i, 4) == "true" ? i + 4 : kNone;
    case 'f':
      return s.substr(i, 5) == "false" ? i + 5 : kNone;
    case 'n':
      return s.substr(i, 4) == "null" ? i + 4 : kNone;
    default:
      return plain_number(s, i);
  }
}

std::optional<uint64_t> digits_value(std::string_view s, size_t from, size_t to) {
  uint64_t v = 0;
  const auto r = std::from_chars(s.data() + from, s.data() + to, v);
  if (r.ec != std::errc() || r.ptr != s.data() + to) return std::nullopt;
  return v;
}

}  // namespace

bool read_plain_node_record(std::string_view s, PlainNodeRecord& into) {
  into.entries.clear();
  into.labels.clear();
  into.schema_version = 0;
  if (!s.starts_with(kPlainRecordHead)) return false;
  size_t i = kPlainRecordHead.size();
  if (char_at(s, i) == '}') {
    ++i;
  } else {
    for (;;) {
      const size_t start = i;
      const size_t name_end = plain_string(s, i);
      if (name_end == kNone || char_at(s, name_end) != ':') return false;
      const std::string_view name = s.substr(start + 1, name_end - start - 2);
      if (!into.entries.empty() && !(into.entries.back().name < name)) return false;
      const size_t end = plain_value(s, name_end + 1);
      if (end == kNone) return false;
      into.entries.push_back({name, s.substr(start, end - start)});
      i = end + 1;
      if (char_at(s, end) == '}') break;
      if (char_at(s, end) != ',') return false;
    }
  }
  if (s.substr(i, kPlainRecordVersion.size()) != kPlainRecordVersion) return false;
  i += kPlainRecordVersion.size();
  const size_t version_end = plain_digits(s, i, 20);
  if (version_end == kNone) return false;
  const auto version = digits_value(s, i, version_end);
  if (!version) return false;
  into.schema_version = *version;
  i = version_end;
  if (s.substr(i, kLabels.size()) != kLabels) return false;
  i += kLabels.size();
  if (char_at(s, i) != ']') {
    for (;;) {
      const size_t end = plain_digits(s, i, 10);
      if (end == kNone) return false;
      const auto id = digits_value(s, i, end);
      if (!id || *id > UINT32_MAX) return false;
      if (!into.labels.empty() && into.labels.back() >= *id) return false;
      into.labels.push_back(static_cast<uint32_t>(*id));
      i = end;
      if (char_at(s, i) == ']') break;
      if (char_at(s, i) != ',') return false;
      ++i;
    }
  }
  return s.substr(i) == kTail;
}

namespace {

// A plain entry's value as the record reader reads it: text, words and
// short integers here, other numbers through the reader itself.
bool plain_entry_value(std::string_view v, Value& out) {
  switch (v[0]) {
    case '"':
      out = Value::str(std::string(v.substr(1, v.size() - 2)));
      return true;
    case 't':
      out = Value::boolean(true);
      return true;
    case 'f':
      out = Value::boolean(false);
      return true;
    case 'n':
      out = Value::null();
      return true;
    default:
      break;
  }
  const bool negative = v[0] == '-';
  const std::string_view digits = v.substr(negative);
  if (digits.size() <= kIntegerDigits &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t n = 0;
    for (const char c : digits) n = n * 10 + (c - '0');
    out = Value::i64(negative ? -n : n);
    return true;
  }
  // The reader gives a float token the double from_chars gives for it.
  if (written_short_decimal(v)) {
    double d = 0;
    if (std::from_chars(v.data(), v.data() + v.size(), d, std::chars_format::general).ec != std::errc()) return false;
    out = Value::f64(d);
    return true;
  }
  json::Reader r(v);
  auto read = Value::from_json(r);
  if (!read || !r.finish()) return false;
  out = std::move(*read);
  return true;
}

}  // namespace

bool decode_plain_node_record(std::string_view bytes, NodeWriteRecord& into) {
  thread_local PlainNodeRecord plain;
  if (!read_plain_node_record(bytes, plain)) return false;
  std::vector<PropertyMap::Entry> entries;
  entries.reserve(plain.entries.size());
  for (const PlainNodeRecord::Entry& e : plain.entries) {
    Value value;
    if (!plain_entry_value(PlainNodeRecord::value_bytes(e), value)) return false;
    entries.emplace_back(std::string(e.name), std::move(value));
  }
  into.properties = PropertyMap::from_entries(std::move(entries));
  into.schema_version = plain.schema_version;
  into.labels.assign(plain.labels.begin(), plain.labels.end());
  return true;
}

bool is_plain_edit_value(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
    case Value::Kind::Bool:
    case Value::Kind::I64:
    case Value::Kind::Str:
      return true;
    case Value::Kind::F64:
      return std::isfinite(*value.as_f64());
    default:
      return false;
  }
}

void write_spliced_node_record(const PlainNodeRecord& record,
                               std::span<const std::pair<std::string_view, const Value*>> edits,
                               uint64_t schema_version, std::string& out) {
  out.assign(kPlainRecordHead);
  const auto& entries = record.entries;
  size_t i = 0;
  size_t j = 0;
  bool first = true;
  while (i < entries.size() || j < edits.size()) {
    if (!first) out.push_back(',');
    first = false;
    if (j == edits.size() || (i < entries.size() && entries[i].name < edits[j].first)) {
      out += entries[i++].bytes;
      continue;
    }
    if (i < entries.size() && entries[i].name == edits[j].first) ++i;
    json::write_str(edits[j].first, out);
    out.push_back(':');
    edits[j].second->to_json(out);
    ++j;
  }
  out.push_back('}');
  out += kPlainRecordVersion;
  json::write_u64(schema_version, out);
  out += kLabels;
  for (size_t k = 0; k < record.labels.size(); ++k) {
    if (k) out.push_back(',');
    json::write_u64(record.labels[k], out);
  }
  out += kTail;
}

}  // namespace velk
