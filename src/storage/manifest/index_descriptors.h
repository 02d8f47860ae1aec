#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json_error.h"
#include "core/result.h"
#include "core/uuid.h"

namespace velk::json {
class Reader;
}

namespace velk {

enum class IndexFormat : std::uint8_t { BincodeV0 = 0, PagedV1 = 1 };
enum class EqualityKeyEncoding : std::uint8_t { StringV0 = 0, ScalarV1 = 1 };
// Holds no data: "tuple_v1" is its only spelling.
enum class CompositeKeyEncoding : std::uint8_t { TupleV1 = 0 };

const char* index_format_name(IndexFormat f);
const char* equality_key_encoding_name(EqualityKeyEncoding e);
Result<IndexFormat, json::JsonError> read_index_format(json::Reader& r);
Result<EqualityKeyEncoding, json::JsonError> read_equality_key_encoding(json::Reader& r);
Result<CompositeKeyEncoding, json::JsonError> read_composite_key_encoding(json::Reader& r);

struct BloomDescriptor {
  std::string path;
  std::uint32_t size_bytes = 0;
  std::uint64_t key_count = 0;
  std::uint8_t bits_per_key = 0;
  std::uint32_t block_count = 0;
  std::uint64_t xxhash3_64 = 0;

  void to_json(std::string& out) const;
  static Result<std::optional<BloomDescriptor>, json::JsonError> from_json(json::Reader& r);
  bool operator==(const BloomDescriptor&) const = default;
};

struct PagedPropertyIndexDescriptor {
  std::string path;
  std::uint64_t size_bytes = 0;

  static Result<std::optional<PagedPropertyIndexDescriptor>, json::JsonError> from_json(json::Reader& r);
  bool operator==(const PagedPropertyIndexDescriptor&) const = default;
};

struct UniquePropertyIndexDescriptor {
  std::string property;
  std::string path;
  std::uint64_t size_bytes = 0;
  std::uint64_t entry_count = 0;
  IndexFormat format = IndexFormat::BincodeV0;
  std::optional<PagedPropertyIndexDescriptor> paged;
  bool paged_build_unsupported = false;

  void to_json(std::string& out) const;
  static Result<UniquePropertyIndexDescriptor, json::JsonError> from_json(json::Reader& r);
  static Result<std::vector<UniquePropertyIndexDescriptor>, json::JsonError> list_from_json(json::Reader& r);
  bool operator==(const UniquePropertyIndexDescriptor&) const = default;
};

struct EqualityIndexDescriptor {
  std::string property;
  std::string path;
  std::uint64_t size_bytes = 0;
  std::uint64_t distinct_values = 0;
  EqualityKeyEncoding key_encoding = EqualityKeyEncoding::StringV0;
  bool mixed_type_complete = false;
  IndexFormat format = IndexFormat::BincodeV0;
  std::optional<PagedPropertyIndexDescriptor> paged;
  bool paged_build_unsupported = false;
  // The index keys every value kind that has an equality key (numbers,
  // dates, bytes), not only booleans and strings. Tables written before it
  // existed lack it (absent reads as false) and answer those kinds by a
  // scan. Written only when set, so older readers skip it.
  bool all_kinds = false;

  void to_json(std::string& out) const;
  static Result<EqualityIndexDescriptor, json::JsonError> from_json(json::Reader& r);
  static Result<std::vector<EqualityIndexDescriptor>, json::JsonError> list_from_json(json::Reader& r);
  bool operator==(const EqualityIndexDescriptor&) const = default;
};

struct CompositeEqualityIndexDescriptor {
  std::vector<std::string> properties;
  std::string path;
  std::uint64_t size_bytes = 0;
  std::uint64_t distinct_values = 0;
  bool mixed_type_complete = false;
  CompositeKeyEncoding key_encoding = CompositeKeyEncoding::TupleV1;
  IndexFormat format = IndexFormat::BincodeV0;
  std::optional<PagedPropertyIndexDescriptor> paged;
  bool paged_build_unsupported = false;

  void to_json(std::string& out) const;
  static Result<CompositeEqualityIndexDescriptor, json::JsonError> from_json(json::Reader& r);
  static Result<std::vector<CompositeEqualityIndexDescriptor>, json::JsonError> list_from_json(json::Reader& r);
  bool operator==(const CompositeEqualityIndexDescriptor&) const = default;
};

struct LabelIndexDescriptor {
  std::string path;
  std::uint64_t size_bytes = 0;
  std::uint64_t label_count = 0;
  std::uint64_t posting_count = 0;
  IndexFormat format = IndexFormat::BincodeV0;
  // (label id, posting count), kept exactly as given.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> per_label_counts;

  void to_json(std::string& out) const;
  static Result<std::optional<LabelIndexDescriptor>, json::JsonError> from_json(json::Reader& r);
  bool operator==(const LabelIndexDescriptor&) const = default;
};

Result<std::vector<std::pair<std::uint32_t, std::uint64_t>>, json::JsonError> read_per_label_counts(json::Reader& r);

struct NodePropertyPagesDescriptor {
  Uuid id;
  Uuid parent_sst_id;
  std::string path;
  std::uint64_t size_bytes = 0;
  std::uint16_t format_version = 0;
  std::uint64_t node_count = 0;
  std::uint64_t cell_count = 0;
  std::uint32_t property_count = 0;
  std::uint32_t page_count = 0;
  std::uint64_t content_xxh3 = 0;

  void to_json(std::string& out) const;
  static Result<std::optional<NodePropertyPagesDescriptor>, json::JsonError> from_json(json::Reader& r);
  bool operator==(const NodePropertyPagesDescriptor&) const = default;
};

struct NodeLocatorDescriptor {
  std::string path;
  std::uint64_t size_bytes = 0;
  std::uint64_t entry_count = 0;
  std::optional<NodePropertyPagesDescriptor> property_pages;

  void to_json(std::string& out) const;
  static Result<std::optional<NodeLocatorDescriptor>, json::JsonError> from_json(json::Reader& r);
  bool operator==(const NodeLocatorDescriptor&) const = default;
};

}  // namespace velk
