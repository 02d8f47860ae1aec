#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_error.h"
#include "core/result.h"
#include "storage/storage_error.h"
#include "storage/record/shared_bytes.h"
#include "storage/record/value.h"

namespace velk {

// The payload of a node upsert:
// {"properties":{...},"schema_version":N,"labels":[...]}.
struct NodeWriteRecord {
  PropertyMap properties;
  uint64_t schema_version = 0;
  std::vector<uint32_t> labels;

  // Fails (Json variant) when a property could not be read back: a NaN or
  // infinite vector element or int8 scale, or nesting past the reader's limit.
  StorageResult<SharedBytes> to_json() const;
  // As to_json; `properties_json` receives where in the bytes the
  // properties object lies (offset, length), as PropertyMap::to_json writes it.
  StorageResult<SharedBytes> to_json(std::pair<size_t, size_t>& properties_json) const;
  // Fails exactly when to_json would, without writing the record.
  StorageResult<void> check_encodable() const;
  // Object or array form; absent members default; only whitespace may follow.
  static Result<NodeWriteRecord, json::JsonError> from_json(std::string_view bytes);
  // The same with the road chosen by the caller: `plain` as
  // plain_node_decodes() answers, asked once by decoders of many records.
  static Result<NodeWriteRecord, json::JsonError> from_json(std::string_view bytes, bool plain);
  // Keeps only the properties named in `only`; the others are skipped unread.
  static Result<NodeWriteRecord, json::JsonError> from_json(std::string_view bytes, std::span<const std::string> only);
  // Either decode into `into`, reusing its storage (without `only`, every
  // property); `into` is left unspecified on failure.
  static Result<void, json::JsonError> read_json(std::string_view bytes, std::optional<std::span<const std::string>> only,
                                                 NodeWriteRecord& into);
  // The label ids alone, skipping the properties unread: none when the bytes
  // are not a well-formed record of either form (decode them for the error).
  static std::optional<std::vector<uint32_t>> peek_labels(std::string_view bytes);

  bool operator==(const NodeWriteRecord&) const = default;
};

// The payload of an edge upsert: {"properties":{...},"schema_version":N}.
struct EdgeWriteRecord {
  PropertyMap properties;
  uint64_t schema_version = 0;

  static Result<EdgeWriteRecord, json::JsonError> from_json(std::string_view bytes);

  bool operator==(const EdgeWriteRecord&) const = default;
};

// Fails like NodeWriteRecord::to_json.
StorageResult<SharedBytes> encode_edge_write_record(const PropertyMap& properties, uint64_t schema_version);
// The same record written over `out`, for a caller that copies it on and
// then calls release_large_scratch(out).
// A node record (as NodeWriteRecord::to_json writes it) over `out`, for the
// same kind of caller; `properties_json` as in NodeWriteRecord::to_json.
StorageResult<void> write_node_record(const PropertyMap& properties, uint64_t schema_version,
                                      std::span<const uint32_t> labels, std::string& out,
                                      std::pair<size_t, size_t>* properties_json = nullptr);
StorageResult<void> write_edge_record(const PropertyMap& properties, uint64_t schema_version, std::string& out);
void release_large_scratch(std::string& scratch);

// Whether node records in the form write_node_record gives them are
// decoded without the general reader (VELKDB_NODE_RECORDS_READER=1: never,
// for comparing the roads).
bool plain_node_decodes();

// Whether `token` is a plain decimal of at most 15 significant digits,
// between 1e-5 and 1e16, laid out as the float writer lays it out: no
// leading zero but a lone "0.", no trailing zero but a lone ".0". The value
// writer writes the double read from such a token as the token again.
bool written_short_decimal(std::string_view token);

// An edge record in the form write_edge_record gives it, whose properties'
// text is what PropertyMap::to_json writes for what EdgeWriteRecord::from_json
// reads from it: names in ascending order without escapes, scalar values
// in their written form. Readers that only need that text take it from the
// record instead of decoding and writing it again.
struct PlainEdgeRecord {
  std::string_view properties_json;
  uint64_t schema_version = 0;
};
// None for any other record (or one that does not decode): read those with
// EdgeWriteRecord::from_json.
std::optional<PlainEdgeRecord> plain_edge_record(std::string_view bytes);

}  // namespace velk
