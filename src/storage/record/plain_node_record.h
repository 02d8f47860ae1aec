#pragma once

// A node record exactly as write_node_record writes it, holding values of
// the plain kinds only (text without escapes, numbers, booleans, null),
// read as spans of its bytes. Decoding such a record and writing it again
// gives the same bytes, so a property change can be written around the
// untouched entries instead of decoding and re-encoding every value, and a
// reader that wants a few properties decodes only their values: what
// Value::from_json reads from an entry's value is what the record reader
// gives for it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/record/value.h"

namespace velk {

struct NodeWriteRecord;

struct PlainNodeRecord {
  struct Entry {
    std::string_view name;
    std::string_view bytes;  // "name":value
  };
  std::vector<Entry> entries;    // names strictly ascending
  std::vector<uint32_t> labels;  // strictly ascending
  uint64_t schema_version = 0;

  // The value's bytes within an entry's.
  static std::string_view value_bytes(const Entry& e) { return e.bytes.substr(e.name.size() + 3); }
};

// False when the bytes take any other form (whitespace, names out of order,
// escapes, non-ASCII text that is not valid UTF-8, numbers not in written
// form, nested values, the array form, ...): decode those instead. `into` is reused.
bool read_plain_node_record(std::string_view bytes, PlainNodeRecord& into);

// A record in that form decoded into `into` as NodeWriteRecord::from_json
// decodes it, without the general reader's pass over every byte; false for
// any other form (`into` then unspecified).
bool decode_plain_node_record(std::string_view bytes, NodeWriteRecord& into);

// Whether write_node_record stores the value as it is, whatever else the
// record holds (no non-finite number, no nesting).
bool is_plain_edit_value(const Value& value);

// What write_node_record writes for the record's properties with each edit
// inserted (a null value is stored as null), `schema_version` and the
// record's labels. `edits`: names strictly ascending, values plain.
void write_spliced_node_record(const PlainNodeRecord& record,
                               std::span<const std::pair<std::string_view, const Value*>> edits,
                               uint64_t schema_version, std::string& out);

}  // namespace velk
