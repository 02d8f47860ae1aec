#pragma once

// Byte layout of a vector delta segment (".vg6"): magic, search version
// table, page blocks, filter posting blocks, footer, 20-byte trailer.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/byte_codec.h"
#include "core/node_id.h"
#include "storage/search/segment_footer.h"
#include "storage/search/version_table.h"
#include "storage/storage_error.h"

namespace velk::vector_v6 {

inline constexpr std::string_view kMagic = "VELKVG06";
inline constexpr std::string_view kTrailerMagic = "VVG6END!";
inline constexpr uint64_t kTrailerLen = 20;
inline constexpr uint64_t kMinObjectLen = 28;  // magic and trailer
inline constexpr uint64_t kMaxFooterLen = search::kFooterWireLimit;
inline constexpr uint64_t kMaxBlockLen = 536870912;
inline constexpr uint32_t kMaxDimension = 1048576;
inline constexpr uint64_t kPageHeaderLen = 8;
inline constexpr uint64_t kPageRefLen = 88;

// One entry of the page directory.
struct VectorPageRef {
  uint64_t first_ordinal = 0;
  uint32_t rows = 0;
  NodeId first_node_id;
  NodeId last_node_id;
  uint64_t min_lsn = 0;
  uint64_t max_lsn = 0;
  search::SearchBlockRef block;

  bool operator==(const VectorPageRef&) const = default;
  void encode(byte_codec::ByteWriter& w) const;
  static byte_codec::CodecResult<VectorPageRef> decode(byte_codec::ByteReader& r);
};

struct Footer {
  uint16_t version = 1;
  uint32_t variant = 0;
  search::SearchSegmentWireFooter binding;
  uint32_t dimension = 0;
  uint32_t metric = 0;
  int64_t live_delta = 0;
  std::vector<VectorPageRef> pages;
  std::vector<search::FilterPropertyEntry> filters;

  bool operator==(const Footer&) const = default;
};

StorageResult<std::vector<uint8_t>> encode_footer(const Footer& footer);
// Structure only: length, fields, variant 0, metric at most 2, no trailing
// bytes. Binding and directories are checked by the reader.
StorageResult<Footer> decode_footer_bytes(std::span<const uint8_t> bytes);

// Binds the whole content (every block checksum and the version table
// reference) but not the lineage fields, which the manifest compares itself.
StorageResult<uint64_t> content_digest(const search_delta::SearchVersionTableRef& version_table, uint32_t dimension,
                                       uint32_t metric, int64_t live_delta, std::span<const VectorPageRef> pages,
                                       std::span<const search::FilterPropertyEntry> filters);

std::array<uint8_t, kTrailerLen> encode_trailer(uint64_t footer_len, uint32_t footer_crc32);
// The footer length and CRC-32, or "vector v6 trailer magic/length mismatch".
StorageResult<std::pair<uint64_t, uint32_t>> decode_trailer(std::span<const uint8_t> trailer);

// One live row of a page.
struct VectorRow {
  NodeId node_id;
  uint64_t lsn = 0;
  uint64_t fingerprint = 0;
  std::vector<float> vector;

  bool operator==(const VectorRow&) const = default;
};

// Raw page bytes (before compression); every row must hold `dimension`
// components.
std::vector<uint8_t> encode_page(uint32_t dimension, std::span<const VectorRow> rows);
// Decodes and checks a raw page against its directory entry.
StorageResult<std::vector<VectorRow>> decode_page(std::span<const uint8_t> raw, const VectorPageRef& ref,
                                                  uint32_t dimension);

}  // namespace velk::vector_v6
