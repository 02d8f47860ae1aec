#pragma once

// The node property pages object beside every nodes SST: the properties of
// its rows stored column-wise, property by property and cell by cell in
// node-id order, cut into (optionally zstd-compressed) pages, so that a read
// of a few properties of many nodes fetches only the pages it needs.
//
//   header  192 bytes at 0
//   catalog one entry per property, by name      (may be empty)
//   index   100 bytes per page, by property and page ordinal
//   payload the stored pages, back to back
//   footer  80 bytes; the object ends there
//
// Integers are little-endian; node ids are their 16 bytes, ordered as byte
// strings. Every decoder checks each length against the bytes it was given
// before it reads or allocates.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "storage/record/value.h"
#include "storage/sst/nodes/node_property_limits.h"
#include "storage/storage_error.h"

namespace velk {

using NodeIdBytes = std::array<uint8_t, 16>;

// Every damaged-object error of node property pages names this path.
inline constexpr std::string_view kNodePropertyPagesPath = "<node-property-pages>";
StorageError node_property_pages_error(std::string_view detail);

struct NodePropertyPagesHeader {
  NodeIdBytes parent_sst_id{};
  uint64_t node_count = 0;
  uint64_t cell_count = 0;
  uint64_t catalog_offset = 0;
  uint64_t catalog_length = 0;
  uint64_t index_offset = 0;
  uint64_t index_length = 0;
  uint64_t payload_offset = 0;
  uint64_t payload_length = 0;
  uint64_t footer_offset = 0;
  uint64_t footer_length = 0;
  uint64_t catalog_xxh3 = 0;
  uint64_t index_xxh3 = 0;
  uint64_t payload_xxh3 = 0;
  uint32_t flags = 0;
  uint32_t property_count = 0;
  uint32_t page_count = 0;
  uint32_t catalog_crc = 0;
  uint32_t index_crc = 0;
  uint32_t payload_crc = 0;
  // Filled by decoding; encoding computes it.
  uint32_t header_crc = 0;

  // The 192 bytes with magic, version 1, length 192, zero reserved bytes and
  // the header CRC.
  std::array<uint8_t, 192> encode() const;
  bool operator==(const NodePropertyPagesHeader&) const = default;
};

struct NodePropertyPagesFooter {
  NodeIdBytes parent_sst_id{};
  uint32_t header_crc = 0;
  uint32_t catalog_crc = 0;
  uint32_t index_crc = 0;
  uint32_t payload_crc = 0;
  uint64_t object_digest = 0;
  uint64_t object_length = 0;
  uint32_t property_count = 0;
  uint32_t page_count = 0;
  uint64_t node_count = 0;

  std::array<uint8_t, 80> encode() const;
  bool operator==(const NodePropertyPagesFooter&) const = default;
};

struct NodePropertyPageIndexEntry {
  uint32_t property_ordinal = 0;
  uint32_t page_ordinal = 0;
  NodeIdBytes first_node_id{};
  NodeIdBytes last_node_id{};
  uint64_t first_ordinal = 0;
  uint64_t last_ordinal = 0;
  uint64_t page_offset = 0;
  uint64_t stored_length = 0;
  uint64_t decoded_length = 0;
  uint32_t row_count = 0;
  uint8_t codec = 0;  // 0 stored as decoded, 1 one zstd frame
  uint32_t page_crc = 0;
  uint64_t page_xxh3 = 0;

  static constexpr size_t kBytes = 100;
  // Checks only the codec and the reserved bytes.
  static StorageResult<NodePropertyPageIndexEntry> decode(std::span<const uint8_t> bytes);
  void encode(std::vector<uint8_t>& out) const;
  bool operator==(const NodePropertyPageIndexEntry&) const = default;
};

struct NodePropertyCatalogEntry {
  std::string name;
  uint32_t property_ordinal = 0;
  uint64_t index_offset = 0;  // relative to the index section
  uint32_t page_count = 0;
  uint32_t index_crc = 0;
  uint64_t index_xxh3 = 0;
  uint64_t cell_count = 0;
  NodeIdBytes min_node_id{};
  NodeIdBytes max_node_id{};
  uint64_t min_ordinal = 0;
  uint64_t max_ordinal = 0;

  static constexpr size_t kFixedBytes = 92;
  void encode(std::vector<uint8_t>& out) const;
  bool operator==(const NodePropertyCatalogEntry&) const = default;
};

// Sink of encoded values: a running CRC-32 and byte count of everything
// written, over the caller's byte sink.
class ChecksumWriter {
 public:
  using Sink = std::function<StorageResult<void>(std::span<const uint8_t>)>;
  explicit ChecksumWriter(Sink sink) : sink_(std::move(sink)) {}
  // Without `with_crc` only the bytes are counted: crc() stays 0.
  ChecksumWriter(Sink sink, bool with_crc) : sink_(std::move(sink)), with_crc_(with_crc) {}

  StorageResult<void> write(std::span<const uint8_t> bytes);
  uint32_t crc() const { return crc_; }
  uint64_t bytes_written() const { return written_; }

 private:
  Sink sink_;
  uint32_t crc_ = 0;
  uint64_t written_ = 0;
  bool with_crc_ = true;
};

// The format's codecs and checks; pure functions over bytes.
struct NodePropertyPages {
  static constexpr size_t kHeaderBytes = 192;
  static constexpr size_t kFooterBytes = 80;
  static constexpr size_t kPageHeaderBytes = 16;
  static constexpr size_t kRowHeaderBytes = 32;
  static constexpr std::string_view kHeaderMagic = "VELKNPP1";
  static constexpr std::string_view kFooterMagic = "NPPFTR01";
  static constexpr std::string_view kPageMagic = "NPPCELL1";

  static StorageResult<NodePropertyPagesHeader> decode_header(std::span<const uint8_t> bytes);
  static StorageResult<NodePropertyPagesFooter> decode_footer(std::span<const uint8_t> bytes);
  // XXH3-64 of the parent SST id, the header bytes and the three section
  // XXH3 values.
  static uint64_t object_digest(std::span<const uint8_t, 192> header_bytes, const NodePropertyPagesHeader& header);

  // The sections tile the object within the limits; returns the property
  // count.
  static StorageResult<uint32_t> check_sections(const NodePropertyPagesHeader& header, uint64_t object_length,
                                                const NodePropertyLimits& limits);
  static StorageResult<std::vector<NodePropertyCatalogEntry>> decode_catalog(std::span<const uint8_t> bytes,
                                                                             const NodePropertyPagesHeader& header,
                                                                             uint64_t max_name_bytes);
  static StorageResult<void> check_footer_binding(const NodePropertyPagesFooter& footer,
                                                  const NodePropertyPagesHeader& header,
                                                  std::span<const uint8_t, 192> header_bytes, uint32_t header_crc,
                                                  uint64_t object_length);
  // One page-index entry against its place and the entry before it.
  static StorageResult<void> check_page_entry(const NodePropertyPageIndexEntry& entry, uint32_t property_ordinal,
                                              uint64_t page_ordinal, const NodePropertyPageIndexEntry* previous,
                                              uint64_t payload_length, uint64_t max_page_bytes);

  // Encoded size of a value under the limits; `elements` counts every value
  // and vector element seen (0 before each top-level value).
  static StorageResult<uint64_t> measure_value(const Value& value, uint32_t depth, uint64_t& elements,
                                               const NodePropertyLimits& limits);
  // Streams the encoding; only for values `measure_value` accepted.
  static StorageResult<void> write_value(const Value& value, ChecksumWriter& out);
  // The canonical inverse of `write_value` for a whole cell value.
  static StorageResult<Value> decode_value(std::span<const uint8_t> bytes, const NodePropertyLimits& limits);
};

// XXH3-64 of the parent SST id, the two ordinals and the stored page bytes,
// so that a page moved to another place or object does not verify.
uint64_t node_property_page_checksum(std::span<const uint8_t> page, const NodeIdBytes& parent_sst_id,
                                     uint32_t property_ordinal, uint32_t page_ordinal);

}  // namespace velk
