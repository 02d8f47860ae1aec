#include "storage/sst/nodes/node_property_pages.h"

#include <cstring>

#include <fmt/format.h>

#include "core/checksum.h"

namespace velk {

namespace {

template <class U>
U le(std::span<const uint8_t> b, size_t at) {
  U v = 0;
  for (size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(static_cast<U>(b[at + i]) << (8 * i));
  return v;
}

template <class U>
void put(uint8_t* p, U v) {
  for (size_t i = 0; i < sizeof(U); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

template <class U>
void append(std::vector<uint8_t>& out, U v) {
  uint8_t b[sizeof(U)];
  put(b, v);
  out.insert(out.end(), b, b + sizeof(U));
}

NodeIdBytes id_at(std::span<const uint8_t> b, size_t at) {
  NodeIdBytes id;
  std::memcpy(id.data(), b.data() + at, 16);
  return id;
}

bool all_zero(std::span<const uint8_t> b) {
  for (uint8_t x : b)
    if (x != 0) return false;
  return true;
}

bool add_overflows(uint64_t a, uint64_t b, uint64_t& out) { return __builtin_add_overflow(a, b, &out); }

std::unexpected<StorageError> fail(std::string_view detail) {
  return std::unexpected(node_property_pages_error(detail));
}

}  // namespace

StorageError node_property_pages_error(std::string_view detail) {
  return StorageError::corrupted(kNodePropertyPagesPath, detail);
}

// ---- header ----

std::array<uint8_t, 192> NodePropertyPagesHeader::encode() const {
  std::array<uint8_t, 192> out{};
  uint8_t* p = out.data();
  std::memcpy(p, NodePropertyPages::kHeaderMagic.data(), 8);
  put<uint16_t>(p + 8, 1);
  put<uint16_t>(p + 10, 192);
  put(p + 12, flags);
  std::memcpy(p + 16, parent_sst_id.data(), 16);
  put(p + 32, node_count);
  put(p + 40, cell_count);
  put(p + 48, property_count);
  put(p + 52, page_count);
  put(p + 56, catalog_offset);
  put(p + 64, catalog_length);
  put(p + 72, index_offset);
  put(p + 80, index_length);
  put(p + 88, payload_offset);
  put(p + 96, payload_length);
  put(p + 104, footer_offset);
  put(p + 112, footer_length);
  put(p + 120, catalog_crc);
  put(p + 124, index_crc);
  put(p + 128, payload_crc);
  put(p + 136, catalog_xxh3);
  put(p + 144, index_xxh3);
  put(p + 152, payload_xxh3);
  put(p + 188, checksum::crc32(std::span<const uint8_t>(p, 188)));
  return out;
}

StorageResult<NodePropertyPagesHeader> NodePropertyPages::decode_header(std::span<const uint8_t> b) {
  if (b.size() != kHeaderBytes) return fail("node property header length mismatch");
  if (std::memcmp(b.data(), kHeaderMagic.data(), 8) != 0) return fail("node property header magic mismatch");
  const uint16_t version = le<uint16_t>(b, 8), len = le<uint16_t>(b, 10);
  if (version != 1 || len != 192)
    return fail(fmt::format("unsupported node property header version={} len={}", version, len));
  const uint32_t crc = le<uint32_t>(b, 188);
  if (crc != checksum::crc32(b.subspan(0, 188))) return fail("node property header CRC mismatch");
  const uint32_t flags = le<uint32_t>(b, 12);
  if (flags > 1 || !all_zero(b.subspan(132, 4)) || !all_zero(b.subspan(160, 28)))
    return fail("node property header reserved bytes non-zero");
  NodePropertyPagesHeader h;
  h.flags = flags;
  h.parent_sst_id = id_at(b, 16);
  h.node_count = le<uint64_t>(b, 32);
  h.cell_count = le<uint64_t>(b, 40);
  h.property_count = le<uint32_t>(b, 48);
  h.page_count = le<uint32_t>(b, 52);
  h.catalog_offset = le<uint64_t>(b, 56);
  h.catalog_length = le<uint64_t>(b, 64);
  h.index_offset = le<uint64_t>(b, 72);
  h.index_length = le<uint64_t>(b, 80);
  h.payload_offset = le<uint64_t>(b, 88);
  h.payload_length = le<uint64_t>(b, 96);
  h.footer_offset = le<uint64_t>(b, 104);
  h.footer_length = le<uint64_t>(b, 112);
  h.catalog_crc = le<uint32_t>(b, 120);
  h.index_crc = le<uint32_t>(b, 124);
  h.payload_crc = le<uint32_t>(b, 128);
  h.catalog_xxh3 = le<uint64_t>(b, 136);
  h.index_xxh3 = le<uint64_t>(b, 144);
  h.payload_xxh3 = le<uint64_t>(b, 152);
  h.header_crc = crc;
  return h;
}

// ---- footer ----

std::array<uint8_t, 80> NodePropertyPagesFooter::encode() const {
  std::array<uint8_t, 80> out{};
  uint8_t* p = out.data();
  std::memcpy(p, NodePropertyPages::kFooterMagic.data(), 8);
  std::memcpy(p + 8, parent_sst_id.data(), 16);
  put(p + 24, header_crc);
  put(p + 28, catalog_crc);
  put(p + 32, index_crc);
  put(p + 36, payload_crc);
  put(p + 40, object_digest);
  put(p + 48, object_length);
  put(p + 56, property_count);
  put(p + 60, page_count);
  put(p + 64, node_count);
  put(p + 76, checksum::crc32(std::span<const uint8_t>(p, 76)));
  return out;
}

StorageResult<NodePropertyPagesFooter> NodePropertyPages::decode_footer(std::span<const uint8_t> b) {
  if (b.size() != kFooterBytes || std::memcmp(b.data(), kFooterMagic.data(), 8) != 0)
    return fail("node property footer magic/length mismatch");
  if (le<uint32_t>(b, 72) != 0) return fail("node property footer reserved bytes non-zero");
  if (le<uint32_t>(b, 76) != checksum::crc32(b.subspan(0, 76))) return fail("node property footer CRC mismatch");
  NodePropertyPagesFooter f;
  f.parent_sst_id = id_at(b, 8);
  f.header_crc = le<uint32_t>(b, 24);
  f.catalog_crc = le<uint32_t>(b, 28);
  f.index_crc = le<uint32_t>(b, 32);
  f.payload_crc = le<uint32_t>(b, 36);
  f.object_digest = le<uint64_t>(b, 40);
  f.object_length = le<uint64_t>(b, 48);
  f.property_count = le<uint32_t>(b, 56);
  f.page_count = le<uint32_t>(b, 60);
  f.node_count = le<uint64_t>(b, 64);
  return f;
}

uint64_t NodePropertyPages::object_digest(std::span<const uint8_t, 192> header_bytes,
                                          const NodePropertyPagesHeader& h) {
  std::array<uint8_t, 232> in{};
  std::memcpy(in.data(), h.parent_sst_id.data(), 16);
  std::memcpy(in.data() + 16, header_bytes.data(), 192);
  put(in.data() + 208, h.catalog_xxh3);
  put(in.data() + 216, h.index_xxh3);
  put(in.data() + 224, h.payload_xxh3);
  return checksum::xxh3_64(in);
}

// ---- page-index and catalog entries ----

StorageResult<NodePropertyPageIndexEntry> NodePropertyPageIndexEntry::decode(std::span<const uint8_t> b) {
  if (b.size() != kBytes) return fail("node property page-index flags invalid");
  NodePropertyPageIndexEntry e;
  e.codec = b[84];
  if (e.codec > 1 || !all_zero(b.subspan(85, 3))) return fail("node property page-index flags invalid");
  e.property_ordinal = le<uint32_t>(b, 0);
  e.page_ordinal = le<uint32_t>(b, 4);
  e.first_node_id = id_at(b, 8);
  e.last_node_id = id_at(b, 24);
  e.first_ordinal = le<uint64_t>(b, 40);
  e.last_ordinal = le<uint64_t>(b, 48);
  e.page_offset = le<uint64_t>(b, 56);
  e.stored_length = le<uint64_t>(b, 64);
  e.decoded_length = le<uint64_t>(b, 72);
  e.row_count = le<uint32_t>(b, 80);
  e.page_crc = le<uint32_t>(b, 88);
  e.page_xxh3 = le<uint64_t>(b, 92);
  return e;
}

void NodePropertyPageIndexEntry::encode(std::vector<uint8_t>& out) const {
  append(out, property_ordinal);
  append(out, page_ordinal);
  out.insert(out.end(), first_node_id.begin(), first_node_id.end());
  out.insert(out.end(), last_node_id.begin(), last_node_id.end());
  append(out, first_ordinal);
  append(out, last_ordinal);
  append(out, page_offset);
  append(out, stored_length);
  append(out, decoded_length);
  append(out, row_count);
  append(out, codec);
  out.insert(out.end(), 3, 0);
  append(out, page_crc);
  append(out, page_xxh3);
}

void NodePropertyCatalogEntry::encode(std::vector<uint8_t>& out) const {
  append(out, static_cast<uint16_t>(name.size()));
  append<uint16_t>(out, 0);
  append(out, property_ordinal);
  append(out, index_offset);
  append(out, page_count);
  append(out, index_crc);
  append(out, index_xxh3);
  append(out, cell_count);
  out.insert(out.end(), min_node_id.begin(), min_node_id.end());
  out.insert(out.end(), max_node_id.begin(), max_node_id.end());
  append(out, min_ordinal);
  append(out, max_ordinal);
  append<uint32_t>(out, 0);
  out.insert(out.end(), name.begin(), name.end());
}

// ---- checks ----

StorageResult<uint32_t> NodePropertyPages::check_sections(const NodePropertyPagesHeader& h, uint64_t object_length,
                                                          const NodePropertyLimits& limits) {
  if (h.property_count > limits.max_properties)
    return fail(fmt::format("node property count {} exceeds configured ceiling {}", h.property_count,
                            limits.max_properties));
  if (h.catalog_length > limits.max_catalog_bytes)
    return fail(fmt::format("node property catalog length {} exceeds configured ceiling {}", h.catalog_length,
                            limits.max_catalog_bytes));
  const char* inexact = "node property sections are not exact and contiguous";
  if (h.catalog_offset != kHeaderBytes) return fail(inexact);
  if (h.index_length != uint64_t{h.page_count} * 100) return fail(inexact);
  uint64_t catalog_end, index_end, payload_end, footer_end;
  if (add_overflows(kHeaderBytes, h.catalog_length, catalog_end)) return fail("node property catalog end overflows");
  if (h.index_offset != catalog_end) return fail(inexact);
  if (add_overflows(h.index_offset, h.index_length, index_end)) return fail("node property index end overflows");
  if (index_end != h.payload_offset) return fail(inexact);
  if (add_overflows(h.payload_offset, h.payload_length, payload_end)) return fail("node property payload end overflows");
  if (payload_end != h.footer_offset) return fail(inexact);
  if (h.footer_length != kFooterBytes) return fail(inexact);
  if (add_overflows(h.footer_offset, h.footer_length, footer_end)) return fail("node property footer end overflows");
  if (footer_end != object_length) return fail(inexact);

  const char* accounting = "node property empty/non-empty section accounting disagrees";
  const char* empty_section = "non-empty node property object has an empty required section";
  const bool all_empty = h.catalog_length == 0 && h.index_length == 0 && h.payload_length == 0;
  if (h.cell_count != 0) {
    if (h.property_count == 0) return fail(accounting);
    if (h.index_length == 0 || h.payload_length == 0 || h.page_count == 0) return fail(empty_section);
  } else {
    if (h.property_count == 0 && !all_empty) return fail(accounting);
    if (h.property_count > 0 && all_empty) return fail(accounting);
    if (h.property_count > 0) return fail(empty_section);
  }
  return h.property_count;
}

StorageResult<std::vector<NodePropertyCatalogEntry>> NodePropertyPages::decode_catalog(
    std::span<const uint8_t> b, const NodePropertyPagesHeader& h, uint64_t max_name_bytes) {
  const char* totals = "node property catalog totals or trailing bytes are invalid";
  std::vector<NodePropertyCatalogEntry> out;
  if (h.property_count == 0) {
    if (!b.empty() || h.index_length != 0 || h.page_count != 0 || h.cell_count != 0) return fail(totals);
    return out;
  }
  // Each entry takes at least 93 bytes, so the count is bounded by the bytes.
  if (uint64_t{h.property_count} * (NodePropertyCatalogEntry::kFixedBytes + 1) > b.size())
    out.reserve(b.size() / (NodePropertyCatalogEntry::kFixedBytes + 1));
  else
    out.reserve(h.property_count);
  uint64_t cursor = 0, span = 0, pages = 0, cells = 0;
  const std::string* previous = nullptr;
  for (uint32_t k = 0; k < h.property_count; ++k) {
    if (cursor > b.size() || b.size() - cursor < NodePropertyCatalogEntry::kFixedBytes)
      return fail("node property catalog entry truncated");
    auto e = b.subspan(static_cast<size_t>(cursor));
    const uint16_t name_len = le<uint16_t>(e, 0);
    if (le<uint16_t>(e, 2) != 0 || le<uint32_t>(e, 88) != 0) return fail("node property catalog reserved bytes invalid");
    if (e.size() - NodePropertyCatalogEntry::kFixedBytes < name_len) return fail("node property catalog name truncated");
    std::string_view name(reinterpret_cast<const char*>(e.data()) + NodePropertyCatalogEntry::kFixedBytes, name_len);
    if (auto bad = utf8_error_text(name)) return fail(fmt::format("node property name is not UTF-8: {}", *bad));
    if (name_len == 0 || name_len > max_name_bytes)
      return fail(fmt::format("node property catalog name has invalid {}-byte length", name_len));
    NodePropertyCatalogEntry c;
    c.name = std::string(name);
    c.property_ordinal = le<uint32_t>(e, 4);
    c.index_offset = le<uint64_t>(e, 8);
    c.page_count = le<uint32_t>(e, 16);
    c.index_crc = le<uint32_t>(e, 20);
    c.index_xxh3 = le<uint64_t>(e, 24);
    c.cell_count = le<uint64_t>(e, 32);
    c.min_node_id = id_at(e, 40);
    c.max_node_id = id_at(e, 56);
    c.min_ordinal = le<uint64_t>(e, 72);
    c.max_ordinal = le<uint64_t>(e, 80);
    if ((previous && !(*previous < c.name)) || c.property_ordinal != k || c.page_count == 0 || c.cell_count == 0 ||
        c.min_node_id > c.max_node_id || c.min_ordinal > c.max_ordinal || c.index_offset != span)
      return fail("node property catalog order, identity, or range is invalid");
    if (add_overflows(span, uint64_t{c.page_count} * 100, span)) return fail("node property catalog index end overflows");
    if (span > h.index_length) return fail("node property catalog index span exceeds index section");
    if (add_overflows(pages, c.page_count, pages)) return fail("node property catalog page count overflows");
    if (add_overflows(cells, c.cell_count, cells)) return fail("node property catalog entry count overflows");
    if (add_overflows(cursor, NodePropertyCatalogEntry::kFixedBytes + name_len, cursor))
      return fail("node property catalog cursor exceeds usize");
    out.push_back(std::move(c));
    previous = &out.back().name;
  }
  if (cursor != b.size() || span != h.index_length || pages != h.page_count || cells != h.cell_count)
    return fail(totals);
  return out;
}

StorageResult<void> NodePropertyPages::check_footer_binding(const NodePropertyPagesFooter& f,
                                                            const NodePropertyPagesHeader& h,
                                                            std::span<const uint8_t, 192> header_bytes,
                                                            uint32_t header_crc, uint64_t object_length) {
  const bool binds = f.parent_sst_id == h.parent_sst_id && f.header_crc == header_crc &&
                     f.catalog_crc == h.catalog_crc && f.index_crc == h.index_crc && f.payload_crc == h.payload_crc &&
                     f.object_digest == object_digest(header_bytes, h) && f.object_length == object_length &&
                     f.property_count == h.property_count && f.page_count == h.page_count &&
                     f.node_count == h.node_count;
  if (!binds) return fail("node property footer does not bind the header and object");
  return {};
}

StorageResult<void> NodePropertyPages::check_page_entry(const NodePropertyPageIndexEntry& e, uint32_t property_ordinal,
                                                        uint64_t page_ordinal,
                                                        const NodePropertyPageIndexEntry* previous,
                                                        uint64_t payload_length, uint64_t max_page_bytes) {
  if (page_ordinal > UINT32_MAX) return fail("node property page ordinal exceeds u32");
  uint64_t end;
  if (add_overflows(e.page_offset, e.stored_length, end)) return fail("node property page payload end overflows");
  // Rows take 32 bytes each after the 16-byte page header.
  const unsigned __int128 min_decoded = static_cast<unsigned __int128>(e.row_count) * kRowHeaderBytes + kPageHeaderBytes;
  const bool valid = e.row_count != 0 && e.property_ordinal == property_ordinal && e.page_ordinal == page_ordinal &&
                     e.first_node_id <= e.last_node_id && e.stored_length != 0 && e.first_ordinal <= e.last_ordinal &&
                     e.decoded_length >= min_decoded && e.decoded_length <= max_page_bytes &&
                     e.stored_length <= max_page_bytes && end <= payload_length &&
                     (e.codec != 0 || e.stored_length == e.decoded_length);
  if (!valid) return fail(fmt::format("node property page index entry {} is invalid", page_ordinal));
  if (previous) {
    uint64_t prev_end;
    if (add_overflows(previous->page_offset, previous->stored_length, prev_end))
      return fail("node property previous payload end overflows");
    if (!(previous->last_node_id < e.first_node_id) || e.page_offset != prev_end ||
        !(previous->last_ordinal < e.first_ordinal))
      return fail("node property page ranges overlap or payload is not contiguous");
  }
  return {};
}

uint64_t node_property_page_checksum(std::span<const uint8_t> page, const NodeIdBytes& parent_sst_id,
                                     uint32_t property_ordinal, uint32_t page_ordinal) {
  checksum::Xxh3Hasher h;
  uint8_t prefix[24];
  std::memcpy(prefix, parent_sst_id.data(), 16);
  put(prefix + 16, property_ordinal);
  put(prefix + 20, page_ordinal);
  h.update(std::span<const uint8_t>(prefix, 24));
  h.update(page);
  return h.digest();
}

}  // namespace velk
