#pragma once

// The base object of a vector index: "VIDUZE05", page blocks (navigation then
// exact, page after page), the footer record and a 20-byte trailer
// ("VVG5END!", footer length, footer CRC-32). Only the trailer locates the
// footer.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_codec.h"
#include "core/node_id.h"
#include "storage/manifest/search_index_decl.h"
#include "storage/storage_error.h"
#include "storage/store/spooled_object.h"

namespace velk {

struct VectorV5BlockRef {
  uint64_t offset = 0;
  uint32_t stored_len = 0;
  uint32_t raw_len = 0;
  uint32_t crc32 = 0;
  bool operator==(const VectorV5BlockRef&) const = default;
};

struct VectorV5PageRef {
  uint32_t row_count = 0;
  VectorV5BlockRef navigation;
  VectorV5BlockRef exact;
  bool operator==(const VectorV5PageRef&) const = default;
};

}  // namespace velk

namespace velk::vector_v5 {

inline constexpr std::string_view kMagic = "VIDUZE05";
inline constexpr std::string_view kTrailerMagic = "VVG5END!";
inline constexpr uint64_t kTrailerLen = 20;
inline constexpr uint64_t kMinObjectLen = 28;
inline constexpr uint64_t kMaxFooterLen = 268435456;
inline constexpr uint64_t kMaxStoredLen = 536870912;
inline constexpr uint64_t kMaxRawLen = 1073741824;
inline constexpr uint32_t kMaxDimension = 1048576;
inline constexpr uint16_t kFormatVersion = 5;

struct CentroidNode {
  std::vector<int8_t> codes;
  float scale = 0.0f;
  std::vector<uint32_t> children;
  std::optional<uint32_t> leaf_page;
  bool operator==(const CentroidNode&) const = default;
};

struct Footer {
  uint16_t format_version = kFormatVersion;
  uint32_t dimension = 0;
  std::string metric;
  uint64_t point_count = 0;
  NodeId first_node_id;
  NodeId last_node_id;
  uint32_t root = 0;
  std::vector<CentroidNode> nodes;
  std::vector<VectorV5PageRef> pages;
  std::vector<std::string> filter_properties;
  uint32_t page_rows = 0;
  uint16_t branch_factor = 0;
  bool operator==(const Footer&) const = default;
};

// Property name -> value key ("b:0", "b:1", "s:<text>") -> row bitmap.
using FilterBitmaps = std::map<std::string, std::map<std::string, std::vector<uint64_t>>>;

struct NavigationPage {
  std::vector<NodeId> node_ids;
  std::vector<int8_t> codes;
  std::vector<float> scales;
  FilterBitmaps filters;
  bool operator==(const NavigationPage&) const = default;
};

// "cosine", "dot", "euclidean"; exact bytes.
std::optional<VectorMetric> parse_metric(std::string_view name);
const char* metric_name(VectorMetric m);

// Encoded sizes, saturating.
uint64_t footer_encoded_len(const Footer& f);
uint64_t navigation_raw_len(uint64_t rows, uint64_t dimension, const FilterBitmaps& filters);

void encode_footer(byte_codec::ByteWriter& w, const Footer& f);
void encode_navigation_page(byte_codec::ByteWriter& w, const NavigationPage& p);
// Whole-record decoders: a byte left over is an error.
byte_codec::CodecResult<Footer> decode_footer_bytes(std::span<const uint8_t> bytes);
byte_codec::CodecResult<NavigationPage> decode_navigation_page(std::span<const uint8_t> bytes);

// The trailer's footer length and CRC; nothing when the magic differs.
struct Trailer {
  uint64_t footer_len = 0;
  uint32_t footer_crc = 0;
};
std::optional<Trailer> decode_trailer(std::span<const uint8_t> bytes);
std::string encode_trailer(uint64_t footer_len, uint32_t footer_crc);

// Appends the footer and the trailer at the file's position.
StorageResult<void> write_footer(SpoolFile& file, const Footer& f);

// Checks a freshly written block; `name` is "navigation page" or "exact page".
StorageResult<VectorV5BlockRef> block_ref(uint64_t offset, uint64_t stored_len, uint64_t raw_len, uint32_t crc,
                                          std::string_view name);

// Value keys of native filter values.
inline std::string bool_key(bool b) { return b ? "b:1" : "b:0"; }
inline std::string string_key(std::string_view s) { return "s:" + std::string(s); }

}  // namespace velk::vector_v5
