#pragma once

// Property columns of an edge table: one optional text per edge, stored as
// "KPEPRP02" pages (codec 2 raw, 3 zstd per page) or, in older tables, as an
// Arrow IPC stream (codec 0 raw, 1 one zstd stream; read only).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/storage_error.h"

namespace velk {

class EdgeSstReader;

inline constexpr std::string_view kOverflowColumn = "__overflow_json";
inline constexpr uint64_t kPropertyPageHeaderBytes = 32;
inline constexpr uint64_t kPropertyPageEntryBytes = 44;
inline constexpr uint64_t kPropertyPageLimit = 67108864;
inline constexpr uint64_t kPropertyPageMaxRows = 1024;
inline constexpr uint64_t kPropertyPageMaxValueBytes = 1048576;
// What a 32-bit-offset Utf8 column can address: the cap of a legacy stream.
inline constexpr uint64_t kLegacyStreamDecodeLimit = uint64_t{1} << 31;

using PropertyRow = std::optional<std::string>;

struct PropertyPageEntry {
  uint64_t first_row = 0;
  uint32_t rows = 0;
  uint64_t payload_offset = 0;
  uint64_t payload_length = 0;
  uint64_t decoded_length = 0;
  uint64_t checksum = 0;
  bool operator==(const PropertyPageEntry&) const = default;
};

struct PropertyPageDirectory {
  uint64_t row_count = 0;
  std::vector<PropertyPageEntry> entries;
};

struct EdgePropertyPages {
  struct Header {
    uint32_t page_count = 0;
    uint64_t directory_end = 0;
  };
  // `bytes` holds the first bytes of a section of `section_length` bytes.
  static StorageResult<Header> decode_header(std::string_view bytes, uint64_t section_length);
  static StorageResult<PropertyPageDirectory> decode_directory(std::string_view bytes, uint64_t section_length);
  static StorageResult<std::vector<PropertyRow>> decode_page(std::string_view stored, const PropertyPageEntry& entry,
                                                             bool compressed);

  // Writers.
  static void encode_header(std::string& out, uint32_t page_count, uint64_t row_count);
  static void encode_entry(std::string& out, const PropertyPageEntry& e);
  static void encode_row(std::string& out, const std::optional<std::string_view>& row);
};

namespace edge_sst {
// The column `name` of a whole table (one row per edge), none without it.
StorageResult<std::optional<std::vector<PropertyRow>>> decode_property_section(const EdgeSstReader& reader,
                                                                               std::string_view name);
// Rows of a legacy Arrow IPC column (codec 0 raw, 1 zstd); Invariant errors.
// A zstd stream decoding to more than `zstd_limit` bytes is refused.
StorageResult<std::vector<PropertyRow>> decode_property_ipc(std::string_view payload, uint8_t codec,
                                                            std::string_view name,
                                                            uint64_t zstd_limit = kLegacyStreamDecodeLimit);
}  // namespace edge_sst

}  // namespace velk
