#include "storage/index/paged_index_format.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/checksum.h"

namespace velk {

namespace {

constexpr std::string_view kMagicV1 = "VELKPG01";
constexpr std::string_view kMagicV2 = "VELKPG02";

StorageError invariant(std::string_view m) { return StorageError::invariant(m); }

using paged_le::bytes_of;

template <class U>
U load(std::string_view b, size_t at) {
  U v;
  std::memcpy(&v, b.data() + at, sizeof(U));
  return v;
}

uint32_t header_checksum(std::string_view h) {
  return checksum::crc32_update(checksum::crc32(bytes_of(h.substr(0, 44))), bytes_of(h.substr(48, 16)));
}

// A cursor over a page buffer; every read is bounds-checked with the
// format's truncation messages.
struct PageCursor {
  std::string_view buf;
  size_t pos;

  size_t left() const { return pos < buf.size() ? buf.size() - pos : 0; }
  template <class U>
  StorageResult<U> num() {
    if (left() < sizeof(U)) {
      const char* m = sizeof(U) == 2 ? "truncated paged-index u16"
                      : sizeof(U) == 4 ? "truncated paged-index u32"
                                       : "truncated paged-index u64";
      return std::unexpected(invariant(m));
    }
    U v = load<U>(buf, pos);
    pos += sizeof(U);
    return v;
  }
  StorageResult<std::string_view> bytes(size_t n) {
    if (left() < n) return std::unexpected(invariant("truncated paged-index page"));
    std::string_view v = buf.substr(pos, n);
    pos += n;
    return v;
  }
};

StorageResult<uint32_t> entry_count_of(std::string_view page) {
  if (page.size() < 8) return std::unexpected(invariant("truncated paged-index u32"));
  return load<uint32_t>(page, 4);
}

}  // namespace

const char* paged_index_kind_name(PagedIndexKind kind) {
  switch (kind) {
    case PagedIndexKind::Unique: return "Unique";
    case PagedIndexKind::Equality: return "Equality";
    case PagedIndexKind::NodeLocator: return "NodeLocator";
    case PagedIndexKind::EdgePoint: return "EdgePoint";
    case PagedIndexKind::NodeRecord: return "NodeRecord";
    case PagedIndexKind::LabelMembership: return "LabelMembership";
  }
  return "Unknown";
}

bool paged_index_kind_is_external(PagedIndexKind kind) {
  return kind == PagedIndexKind::Equality || kind == PagedIndexKind::EdgePoint || kind == PagedIndexKind::NodeRecord;
}

int compare_index_keys(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  if (int c = n ? std::memcmp(a.data(), b.data(), n) : 0; c != 0) return c < 0 ? -1 : 1;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// ---- header ----

std::string PagedIndexHeader::encode() const {
  std::string h;
  h.reserve(kPagedHeaderSize);
  h.append(is_v2 ? kMagicV2 : kMagicV1);
  h.push_back(static_cast<char>(kind));
  h.append(3, '\0');
  paged_le::put_u32(h, kPagedPageSize);
  paged_le::put_u32(h, root_page);
  paged_le::put_u32(h, page_count);
  paged_le::put_u32(h, leaf_page_count);
  paged_le::put_u64(h, entry_count);
  paged_le::put_u64(h, values_offset);
  paged_le::put_u32(h, 0);
  h.append(16, '\0');
  if (is_v2) paged_le::set_u32(h, 44, header_checksum(h));
  return h;
}

StorageResult<PagedIndexHeader> PagedIndexHeader::decode(std::string_view b, PagedIndexKind expected_kind) {
  if (b.size() < kPagedHeaderSize) return std::unexpected(invariant("invalid paged-index header"));
  std::string_view magic = b.substr(0, 8);
  if (magic != kMagicV1 && magic != kMagicV2) return std::unexpected(invariant("invalid paged-index header"));
  PagedIndexHeader h;
  h.is_v2 = magic == kMagicV2;
  if (h.is_v2 && header_checksum(b) != load<uint32_t>(b, 44))
    return std::unexpected(invariant("paged-index header checksum mismatch"));
  uint8_t kind = static_cast<uint8_t>(b[8]);
  if (kind < 1 || kind > 6) return std::unexpected(invariant(fmt::format("paged index has unknown kind {}", kind)));
  h.kind = static_cast<PagedIndexKind>(kind);
  if (h.kind != expected_kind)
    return std::unexpected(invariant(fmt::format("paged-index kind mismatch: expected {}, got {}",
                                                 paged_index_kind_name(expected_kind), paged_index_kind_name(h.kind))));
  uint32_t page_size = load<uint32_t>(b, 12);
  if (page_size != kPagedPageSize)
    return std::unexpected(invariant(fmt::format("unsupported paged-index page size {}", page_size)));
  h.root_page = load<uint32_t>(b, 16);
  h.page_count = load<uint32_t>(b, 20);
  h.leaf_page_count = load<uint32_t>(b, 24);
  h.entry_count = load<uint64_t>(b, 28);
  h.values_offset = load<uint64_t>(b, 36);
  if (h.root_page >= h.page_count || h.leaf_page_count < 1 || h.leaf_page_count > h.page_count ||
      h.values_offset != uint64_t{h.page_count} * kPagedPageSize + kPagedHeaderSize)
    return std::unexpected(invariant("invalid paged-index header bounds"));
  return h;
}

StorageResult<void> PagedIndexHeader::require_integrity_envelope(bool is_v2) {
  if (!is_v2) return std::unexpected(invariant(kPagedV1Refusal));
  return {};
}

// ---- pages ----

namespace PagedIndexPage {

uint32_t checksum(std::string_view page, bool is_v2) {
  if (!is_v2) return checksum::crc32(bytes_of(page.substr(16)));
  return checksum::crc32_update(checksum::crc32(bytes_of(page.substr(0, 12))), bytes_of(page.substr(16)));
}

void restamp(std::string& page, bool is_v2) { paged_le::set_u32(page, 12, checksum(page, is_v2)); }

StorageResult<std::string> encode(bool is_v2, uint8_t page_kind, uint32_t entry_count, uint32_t next_leaf,
                                  std::string_view body) {
  if (body.size() > kPagedPageBody) return std::unexpected(invariant("paged-index page overflow"));
  std::string page;
  page.reserve(kPagedPageSize);
  page.push_back(static_cast<char>(page_kind));
  page.append(3, '\0');
  paged_le::put_u32(page, entry_count);
  paged_le::put_u32(page, next_leaf);
  paged_le::put_u32(page, 0);
  page.append(body);
  page.resize(kPagedPageSize, '\0');
  restamp(page, is_v2);
  return page;
}

StorageResult<void> verify(std::string_view page, bool is_v2) {
  if (page.size() != kPagedPageSize) return std::unexpected(invariant("short paged-index page"));
  if (checksum(page, is_v2) != load<uint32_t>(page, 12))
    return std::unexpected(invariant("paged-index page checksum mismatch"));
  return {};
}

StorageResult<ByteRange> byte_range(uint64_t base, uint32_t page_number) {
  if (base > UINT64_MAX - kPagedHeaderSize) return std::unexpected(invariant("paged-index page offset overflow"));
  const uint64_t first = base + kPagedHeaderSize;
  const uint64_t off = uint64_t{page_number} * kPagedPageSize;  // < 2^44, no overflow
  if (first > UINT64_MAX - off) return std::unexpected(invariant("paged-index page offset overflow"));
  const uint64_t start = first + off;
  if (start > UINT64_MAX - kPagedPageSize) return std::unexpected(invariant("paged-index page end overflow"));
  return ByteRange{start, start + kPagedPageSize};
}

StorageResult<std::vector<PagedLeafEntry>> decode_leaf(std::string_view page, PagedIndexKind kind, bool is_v2) {
  const uint32_t n = VELK_TRY(entry_count_of(page));
  const bool external = paged_index_kind_is_external(kind);
  std::vector<PagedLeafEntry> out;
  out.reserve(std::min<size_t>(n, page.size() / 4 + 1));
  PageCursor c{page, 16};
  for (uint32_t i = 0; i < n; ++i) {
    PagedLeafEntry e;
    uint16_t klen = VELK_TRY(c.num<uint16_t>());
    e.key = VELK_TRY(c.bytes(klen));
    if (external) {
      PagedExternalRef ref;
      ref.offset = VELK_TRY(c.num<uint64_t>());
      ref.length = VELK_TRY(c.num<uint32_t>());
      if (is_v2) ref.checksum = VELK_TRY(c.num<uint32_t>());
      e.external = ref;
    } else {
      uint16_t vlen = VELK_TRY(c.num<uint16_t>());
      e.inline_value = VELK_TRY(c.bytes(vlen));
    }
    out.push_back(e);
  }
  return out;
}

StorageResult<std::vector<PagedInternalEntry>> decode_internal(std::string_view page) {
  const uint32_t n = VELK_TRY(entry_count_of(page));
  std::vector<PagedInternalEntry> out;
  out.reserve(std::min<size_t>(n, page.size() / 6 + 1));
  PageCursor c{page, 16};
  for (uint32_t i = 0; i < n; ++i) {
    PagedInternalEntry e;
    uint16_t klen = VELK_TRY(c.num<uint16_t>());
    e.key = VELK_TRY(c.bytes(klen));
    e.child = VELK_TRY(c.num<uint32_t>());
    out.push_back(e);
  }
  return out;
}

}  // namespace PagedIndexPage

StorageResult<uint64_t> paged_values_start(uint64_t base, uint64_t values_offset) {
  if (base > UINT64_MAX - values_offset) return std::unexpected(invariant("paged-index values offset overflow"));
  return base + values_offset;
}

StorageResult<ByteRange> external_value_range(uint64_t values_start, uint64_t offset, uint64_t length) {
  if (values_start > UINT64_MAX - offset)
    return std::unexpected(invariant("paged-index external value offset overflow"));
  const uint64_t start = values_start + offset;
  if (start > UINT64_MAX - length) return std::unexpected(invariant("paged-index external value end overflow"));
  return ByteRange{start, start + length};
}

// ---- in-memory source ----

namespace paged_le {
uint16_t get_u16(std::string_view bytes, size_t at) { return load<uint16_t>(bytes, at); }
uint32_t get_u32(std::string_view bytes, size_t at) { return load<uint32_t>(bytes, at); }
uint64_t get_u64(std::string_view bytes, size_t at) { return load<uint64_t>(bytes, at); }
void set_u32(std::string& bytes, size_t at, uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); }
}  // namespace paged_le

}  // namespace velk
