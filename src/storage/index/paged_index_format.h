#pragma once

// Paged index objects: an immutable sorted map of byte keys to values, as a
// 64-byte header, a B-tree of 4096-byte pages and, for the external kinds, a
// region of value bytes after the last page. Little-endian; every checksum is
// CRC-32. V2 ("VELKPG02") is written; V1 ("VELKPG01") is only decoded, and
// readers that need the V2 checksums refuse it.
//
// Header: magic[8] kind u8 reserved[3] page_size u32 root u32 page_count u32
//   leaf_page_count u32 entry_count u64 values_offset u64 checksum u32
//   reserved[16]. Page: kind u8 (0 leaf, 1 internal) reserved[3] entries u32
//   next_leaf u32 checksum u32, then the entries from offset 16.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/storage_error.h"
#include "storage/store/range_source.h"

namespace velk {

inline constexpr uint32_t kPagedPageSize = 4096;
inline constexpr uint32_t kPagedHeaderSize = 64;
inline constexpr uint32_t kPagedPageBody = 4080;
inline constexpr uint32_t kPagedNoLeaf = 0xFFFFFFFF;
inline constexpr uint8_t kPagedLeafPage = 0;
inline constexpr uint8_t kPagedInternalPage = 1;

enum class PagedIndexKind : uint8_t {
  Unique = 1,
  Equality = 2,
  NodeLocator = 3,
  EdgePoint = 4,
  NodeRecord = 5,
  LabelMembership = 6,
};

const char* paged_index_kind_name(PagedIndexKind kind);
// Equality, EdgePoint and NodeRecord keep their values after the pages.
bool paged_index_kind_is_external(PagedIndexKind kind);

// Byte-wise over the common length, a proper prefix first.
int compare_index_keys(std::string_view a, std::string_view b);

inline constexpr std::string_view kPagedV1Refusal =
    "paged-index V1 has no complete integrity envelope; use the authoritative fallback";

struct PagedIndexHeader {
  uint64_t entry_count = 0;
  uint64_t values_offset = 0;
  uint32_t root_page = 0;
  uint32_t page_count = 0;
  uint32_t leaf_page_count = 0;
  PagedIndexKind kind = PagedIndexKind::Unique;
  bool is_v2 = true;

  std::string encode() const;
  // From the first 64 bytes (a longer buffer is allowed).
  static StorageResult<PagedIndexHeader> decode(std::string_view bytes, PagedIndexKind expected_kind);
  static StorageResult<void> require_integrity_envelope(bool is_v2);

  bool operator==(const PagedIndexHeader&) const = default;
};

struct PagedExternalRef {
  uint64_t offset = 0;
  uint32_t length = 0;
  std::optional<uint32_t> checksum;  // V2 only
};

// One decoded leaf entry; the views borrow the page buffer.
struct PagedLeafEntry {
  std::string_view key;
  std::string_view inline_value;
  std::optional<PagedExternalRef> external;
};

struct PagedInternalEntry {
  std::string_view key;
  uint32_t child = 0;
};

namespace PagedIndexPage {

// A 4096-byte page with the version's checksum; a body over 4080 bytes fails.
StorageResult<std::string> encode(bool is_v2, uint8_t page_kind, uint32_t entry_count, uint32_t next_leaf,
                                  std::string_view body);
uint32_t checksum(std::string_view page, bool is_v2);
// Recomputes and stores the checksum of a 4096-byte page in place.
void restamp(std::string& page, bool is_v2);
StorageResult<void> verify(std::string_view page, bool is_v2);
StorageResult<ByteRange> byte_range(uint64_t base, uint32_t page_number);
// The page's entries, from its entry count; kind, link and checksum unread.
StorageResult<std::vector<PagedLeafEntry>> decode_leaf(std::string_view page, PagedIndexKind kind, bool is_v2);
StorageResult<std::vector<PagedInternalEntry>> decode_internal(std::string_view page);

}  // namespace PagedIndexPage

// base + values_offset, checked.
StorageResult<uint64_t> paged_values_start(uint64_t base, uint64_t values_offset);
StorageResult<ByteRange> external_value_range(uint64_t values_start, uint64_t offset, uint64_t length);

// Little-endian helpers shared by the index code.
namespace paged_le {
inline void put_u16(std::string& out, uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); }
inline void put_u32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
inline void put_u64(std::string& out, uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }
uint16_t get_u16(std::string_view bytes, size_t at);
uint32_t get_u32(std::string_view bytes, size_t at);
uint64_t get_u64(std::string_view bytes, size_t at);
void set_u32(std::string& bytes, size_t at, uint32_t v);
inline std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
}  // namespace paged_le

}  // namespace velk
