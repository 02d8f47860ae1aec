#pragma once

// The key of an entry of a cache set: which kind of decoded data, of which
// object path. The variant number is part of the key's identity.

#include <cstdint>
#include <string>
#include <string_view>

namespace velk {

class CacheKey {
 public:
  enum class Kind : uint8_t {
    ObjectBytes = 0,
    DecodedRowGroup = 1,
    SstMetadata = 2,
    EdgeStream = 3,
    EdgeReader = 4,
    PropertySidecar = 5,
    BloomFilter = 6,
    TextIndex = 7,
    VectorIndex = 8,
  };

  CacheKey(Kind kind, std::string path, uint64_t row_group = 0)
      : kind_(kind), row_group_(kind == Kind::DecodedRowGroup ? row_group : 0), path_(std::move(path)) {}

  static CacheKey object_bytes(std::string path) { return {Kind::ObjectBytes, std::move(path)}; }
  static CacheKey decoded_row_group(std::string path, uint64_t rg) {
    return {Kind::DecodedRowGroup, std::move(path), rg};
  }
  static CacheKey sst_metadata(std::string path) { return {Kind::SstMetadata, std::move(path)}; }
  static CacheKey edge_stream(std::string path) { return {Kind::EdgeStream, std::move(path)}; }
  static CacheKey edge_reader(std::string path) { return {Kind::EdgeReader, std::move(path)}; }
  static CacheKey property_sidecar(std::string path) { return {Kind::PropertySidecar, std::move(path)}; }
  static CacheKey bloom_filter(std::string path) { return {Kind::BloomFilter, std::move(path)}; }
  static CacheKey text_index(std::string path) { return {Kind::TextIndex, std::move(path)}; }
  static CacheKey vector_index(std::string path) { return {Kind::VectorIndex, std::move(path)}; }

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  // Meaningful for DecodedRowGroup only (0 otherwise).
  uint64_t row_group() const { return row_group_; }

  // Registry charge: path bytes + 192; the row group number adds nothing.
  uint64_t charge() const;

  bool operator==(const CacheKey&) const = default;

 private:
  Kind kind_;
  uint64_t row_group_;
  std::string path_;
};

// Hash of a key under a per-instance seed (variant, path bytes, row group).
struct CacheKeyHash {
  uint64_t seed = 0;
  size_t operator()(const CacheKey& k) const;
};

namespace cache_charge {

inline constexpr uint64_t kEntryOverhead = 192;
inline constexpr uint64_t kRowGroupOverhead = 200;
inline constexpr uint64_t kEdgeStreamOverhead = 240;

// Path bytes + the kind's overhead + the payload estimate, saturating.
uint64_t entry(CacheKey::Kind kind, uint64_t path_bytes, uint64_t payload_bytes);

// Payload estimates of the kinds whose shape is known here.
uint64_t bloom_filter_payload(uint64_t block_count);  // 32 per block + 40
uint64_t unique_header_payload(uint64_t entries, uint64_t allocated_value_bytes);  // +112 per entry
// Per entry: key bytes + 16 x item capacity + 96.
uint64_t equality_header_entry(uint64_t allocated_key_bytes, uint64_t item_capacity);
uint64_t text_handle_payload(uint64_t document_count, uint64_t source_len);
uint64_t vector_graph_payload(uint64_t point_count, uint64_t dimension, uint64_t source_len);

}  // namespace cache_charge

}  // namespace velk
