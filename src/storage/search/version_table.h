#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/byte_codec.h"
#include "core/node_id.h"
#include "storage/storage_error.h"
#include "storage/store/range_source.h"

// The search version table of a search segment: one 48-byte record per node
// (at which LSN the segment last saw it, live payload or suppress), in NodeId
// order, cut into pages of 512 records under a sparse directory of 80-byte
// entries, behind a 160-byte header.
namespace velk::search_delta {

inline constexpr uint64_t kHeaderLen = 160;
inline constexpr uint64_t kRecordLen = 48;
inline constexpr uint64_t kDirectoryEntryLen = 80;
inline constexpr uint64_t kRecordsPerPage = 512;
inline constexpr uint64_t kMaxPages = 838860;
inline constexpr uint64_t kMaxRecords = kMaxPages * kRecordsPerPage;
inline constexpr uint64_t kMaxDirectoryLen = 67108864;
inline constexpr uint64_t kSuppressSentinel = UINT64_MAX;
inline constexpr uint64_t kReferenceLen = 100;
// The payload fingerprint of every suppress record, text and vector alike,
// wherever one is written or compared ("SUPPRESS" in ASCII).
inline constexpr uint64_t kCanonicalSuppressionFingerprint = 0x5353455250505553ull;

// Where a segment's footer finds its version table, with the table's totals.
struct SearchVersionTableRef {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t record_count = 0;
  uint64_t live_count = 0;
  uint64_t suppress_count = 0;
  uint32_t page_count = 0;
  NodeId min_node_id;
  NodeId max_node_id;
  uint64_t min_lsn = 0;
  uint64_t max_lsn = 0;
  uint64_t semantic_digest = 0;

  bool operator==(const SearchVersionTableRef&) const = default;
  // 100 bytes, fixed width, fields in order.
  void encode(byte_codec::ByteWriter& w) const;
  static byte_codec::CodecResult<SearchVersionTableRef> decode(byte_codec::ByteReader& r);
};

struct SearchVersionHeader {
  uint64_t record_count = 0;
  uint64_t live_count = 0;
  uint64_t suppress_count = 0;
  uint32_t page_count = 0;
  uint64_t directory_offset = 0;
  uint64_t directory_len = 0;
  uint64_t min_lsn = 0;
  uint64_t max_lsn = 0;
  NodeId min_node_id;
  NodeId max_node_id;
  uint64_t semantic_digest = 0;
  uint64_t directory_xxh3 = 0;

  bool operator==(const SearchVersionHeader&) const = default;
  // The 160 header bytes with their CRC-32.
  std::array<uint8_t, kHeaderLen> encode() const;
  // Checks magic, checksum, format constants and every bound (no I/O).
  static StorageResult<SearchVersionHeader> decode(std::span<const uint8_t> bytes);
  // The reference a footer would carry for this table at `offset`.
  StorageResult<SearchVersionTableRef> reference_at(uint64_t offset) const;
};

struct SearchVersionDirectoryEntry {
  NodeId first_node_id;
  NodeId last_node_id;
  uint64_t first_record = 0;
  uint32_t record_count = 0;
  uint32_t live_count = 0;
  uint32_t suppress_count = 0;
  uint32_t page_crc32 = 0;
  uint64_t min_lsn = 0;
  uint64_t max_lsn = 0;

  bool operator==(const SearchVersionDirectoryEntry&) const = default;
  void encode(byte_codec::ByteWriter& w) const;
};

// One node's version; a suppress record has no ordinal.
struct SearchVersionRecord {
  NodeId node_id;
  uint64_t lsn = 0;
  uint64_t payload_fingerprint = 0;
  std::optional<uint64_t> live_ordinal;

  bool is_live() const { return live_ordinal.has_value(); }
  bool operator==(const SearchVersionRecord&) const = default;
  void encode(byte_codec::ByteWriter& w) const;
};

// The end offset of the referenced table, after checking the reference's
// statistics, page count and length against each other.
StorageResult<uint64_t> check_table_reference(const SearchVersionTableRef& ref);

// Decodes a directory against its header: an ordered partition of the table.
StorageResult<std::vector<SearchVersionDirectoryEntry>> decode_directory(std::span<const uint8_t> bytes,
                                                                         const SearchVersionHeader& header);

// Absolute [start, end) of a page of the table at `table_offset`.
StorageResult<ByteRange> page_byte_range(uint64_t table_offset, uint64_t table_length,
                                         const SearchVersionDirectoryEntry& entry);

// Decodes and verifies one page against its directory entry.
StorageResult<std::vector<SearchVersionRecord>> decode_page(std::span<const uint8_t> bytes,
                                                            const SearchVersionDirectoryEntry& entry);

// The index of the only page that may hold `id`, or nothing.
std::optional<size_t> locate_page(std::span<const SearchVersionDirectoryEntry> directory, const NodeId& id);

}  // namespace velk::search_delta
