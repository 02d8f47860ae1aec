#include "storage/sst/edges/edge_property_pages.h"

#include <fmt/format.h>
#include <zstd.h>

#include <cstring>

#include "core/byte_codec.h"
#include "core/checksum.h"
#include "core/text.h"
#include "storage/sst/edges/edge_sst_format.h"
#include "storage/sst/edges/edge_sst_reader.h"
#include "storage/zstd_context.h"

namespace velk {

namespace {

constexpr std::string_view kMagic = "KPEPRP02";
constexpr uint64_t kMaxPageCount = kPropertyPageLimit / kPropertyPageEntryBytes;  // 1525201

using byte_codec::load_u16_le;
using byte_codec::load_u32_le;
using byte_codec::load_u64_le;

const uint8_t* u8p(std::string_view s, size_t at = 0) { return reinterpret_cast<const uint8_t*>(s.data()) + at; }
std::unexpected<StorageError> bad(std::string m) { return std::unexpected(edge_corrupted(std::move(m))); }

void put_u32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void put_u64(std::string& out, uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }

}  // namespace

StorageResult<EdgePropertyPages::Header> EdgePropertyPages::decode_header(std::string_view bytes, uint64_t section_length) {
  if (bytes.size() < kPropertyPageHeaderBytes) return bad("edge property-page header truncated");
  if (bytes.substr(0, 8) != kMagic) return bad("edge property-page magic mismatch");
  const uint16_t version = load_u16_le(u8p(bytes, 8));
  if (version != 1) return bad(fmt::format("unsupported edge property-page version {}", version));
  if (load_u16_le(u8p(bytes, 10)) != 0) return bad("edge property-page flags are non-zero");
  const uint32_t entry_size = load_u32_le(u8p(bytes, 24));
  if (entry_size != kPropertyPageEntryBytes)
    return bad(fmt::format("edge property-page entry length {} != {}", entry_size, kPropertyPageEntryBytes));
  if (load_u32_le(u8p(bytes, 28)) != 0) return bad("edge property-page reserved bytes are non-zero");
  Header h;
  h.page_count = load_u32_le(u8p(bytes, 12));
  if (h.page_count > kMaxPageCount)
    return bad(fmt::format("edge property-page directory requires {} bytes, above {}", kPropertyPageEntryBytes * h.page_count,
                           kPropertyPageLimit));
  h.directory_end = kPropertyPageHeaderBytes + kPropertyPageEntryBytes * h.page_count;
  if (h.directory_end > section_length) return bad("edge property-page directory exceeds its section");
  return h;
}

StorageResult<PropertyPageDirectory> EdgePropertyPages::decode_directory(std::string_view bytes, uint64_t section_length) {
  const Header h = VELK_TRY(decode_header(bytes, section_length));
  PropertyPageDirectory d;
  d.row_count = load_u64_le(u8p(bytes, 16));
  if (bytes.size() < h.directory_end) return bad("edge property-page directory truncated");
  d.entries.reserve(h.page_count);
  uint64_t expected_row = 0;
  uint64_t expected_offset = h.directory_end;
  for (uint32_t i = 0; i < h.page_count; ++i) {
    const uint8_t* p = u8p(bytes, kPropertyPageHeaderBytes + kPropertyPageEntryBytes * size_t{i});
    PropertyPageEntry e;
    e.first_row = load_u64_le(p);
    e.rows = load_u32_le(p + 8);
    e.payload_offset = load_u64_le(p + 12);
    e.payload_length = load_u64_le(p + 20);
    e.decoded_length = load_u64_le(p + 28);
    e.checksum = load_u64_le(p + 36);
    if (e.rows == 0) return bad("edge property page has zero rows");
    if (e.first_row != expected_row) return bad("edge property pages do not cover rows contiguously");
    if (e.payload_offset != expected_offset) return bad("edge property page payloads are not contiguous");
    if (e.decoded_length > kPropertyPageLimit)
      return bad(fmt::format("edge property page decoded length {} exceeds {}", e.decoded_length, kPropertyPageLimit));
    uint64_t row_end, end;
    if (__builtin_add_overflow(expected_row, uint64_t{e.rows}, &row_end)) return bad("edge property row count exceeds u64");
    if (__builtin_add_overflow(e.payload_offset, e.payload_length, &end)) return bad("edge property payload end exceeds u64");
    if (end > section_length) return bad("edge property page exceeds its section");
    d.entries.push_back(e);
    expected_row = row_end;
    expected_offset = end;
  }
  if (expected_row != d.row_count)
    return bad(fmt::format("edge property pages cover {} rows, header declares {}", expected_row, d.row_count));
  if (expected_offset != section_length)
    return bad(fmt::format("edge property pages end at {}, section length is {}", expected_offset, section_length));
  return d;
}

StorageResult<std::vector<PropertyRow>> EdgePropertyPages::decode_page(std::string_view stored, const PropertyPageEntry& entry,
                                                                       bool compressed) {
  if (stored.size() != entry.payload_length) return bad("edge property page encoded length mismatch");
  if (checksum::xxh3_64(stored) != entry.checksum) return bad("edge property page checksum mismatch");
  std::string inflated;
  std::string_view page = stored;
  if (compressed) {
    inflated.resize(entry.decoded_length);
    ZSTD_DCtx* dctx = zstd_context::thread_decompressor();
    if (!dctx) return bad("edge property page zstd decode: out of memory");
    const size_t got = ZSTD_decompressDCtx(dctx, inflated.data(), inflated.size(), stored.data(), stored.size());
    if (ZSTD_isError(got)) return bad(fmt::format("edge property page zstd decode: {}", ZSTD_getErrorName(got)));
    if (got != entry.decoded_length) return bad("edge property page decoded length mismatch");
    page = inflated;
  } else if (stored.size() != entry.decoded_length) {
    return bad("raw edge property page length mismatch");
  }
  if (page.size() < 4) return bad("edge property page row header truncated");
  if (load_u32_le(u8p(page)) != entry.rows) return bad("edge property page row count mismatch");
  std::vector<PropertyRow> rows;
  rows.reserve(std::min<uint64_t>(entry.rows, page.size()));  // a row takes at least one byte
  size_t pos = 4;
  for (uint32_t r = 0; r < entry.rows; ++r) {
    if (pos >= page.size()) return bad("edge property row tag truncated");
    const uint8_t tag = static_cast<uint8_t>(page[pos++]);
    if (tag == 0) {
      rows.emplace_back();
      continue;
    }
    if (tag != 1) return bad(fmt::format("edge property row has unknown tag {}", tag));
    if (page.size() - pos < 4) return bad("edge property row length truncated");
    const uint32_t len = load_u32_le(u8p(page, pos));
    pos += 4;
    if (page.size() - pos < len) return bad("edge property row value truncated");
    std::string_view value = page.substr(pos, len);
    if (auto err = utf8_error_text(value)) return bad(fmt::format("edge property row is not utf-8: {}", *err));
    rows.emplace_back(std::string(value));
    pos += len;
  }
  if (pos != page.size()) return bad("edge property page has trailing bytes");
  return rows;
}

void EdgePropertyPages::encode_header(std::string& out, uint32_t page_count, uint64_t row_count) {
  out.append(kMagic);
  out.push_back(1), out.push_back(0);  // version 1
  out.push_back(0), out.push_back(0);  // flags
  put_u32(out, page_count);
  put_u64(out, row_count);
  put_u32(out, kPropertyPageEntryBytes);
  put_u32(out, 0);
}

void EdgePropertyPages::encode_entry(std::string& out, const PropertyPageEntry& e) {
  put_u64(out, e.first_row);
  put_u32(out, e.rows);
  put_u64(out, e.payload_offset);
  put_u64(out, e.payload_length);
  put_u64(out, e.decoded_length);
  put_u64(out, e.checksum);
}

void EdgePropertyPages::encode_row(std::string& out, const std::optional<std::string_view>& row) {
  if (!row) {
    out.push_back('\0');
    return;
  }
  out.push_back('\1');
  put_u32(out, static_cast<uint32_t>(row->size()));
  out.append(*row);
}

namespace edge_sst {

StorageResult<std::optional<std::vector<PropertyRow>>> decode_property_section(const EdgeSstReader& reader,
                                                                               std::string_view name) {
  using Out = std::optional<std::vector<PropertyRow>>;
  const EdgeSection* s = nullptr;
  for (const EdgeSection& e : reader.footer().sections)
    if (e.kind == EdgeSectionKind::kPropertyColumn && e.name == name) {
      s = &e;
      break;
    }
  if (!s) return Out();
  const std::string_view payload = VELK_TRY(reader.verified_section_payload(*s));
  const uint64_t edge_count = reader.footer().edge_count;
  if (s->codec == 2 || s->codec == 3) {
    const PropertyPageDirectory d = VELK_TRY(EdgePropertyPages::decode_directory(payload, payload.size()));
    if (d.row_count != edge_count)
      return bad(fmt::format("property page stream {} row count {} != edge_count {}", name, d.row_count, edge_count));
    std::vector<PropertyRow> rows;
    rows.reserve(byte_codec::reserve_hint(edge_count, sizeof(PropertyRow)));
    for (const PropertyPageEntry& e : d.entries) {
      uint64_t end;
      if (__builtin_add_overflow(e.payload_offset, e.payload_length, &end))
        return std::unexpected(StorageError::invariant("property page end exceeds u64"));
      if (end > payload.size()) return bad(fmt::format("property page stream {} is truncated", name));
      auto page = VELK_TRY(EdgePropertyPages::decode_page(payload.substr(e.payload_offset, e.payload_length), e, s->codec == 3));
      for (auto& r : page) rows.push_back(std::move(r));
    }
    return Out(std::move(rows));
  }
  if (s->codec == 0 || s->codec == 1) {
    auto rows = VELK_TRY(decode_property_ipc(payload, s->codec, name));
    if (rows.size() != edge_count)
      return bad(fmt::format("property stream {} row count {} != edge_count {}", name, rows.size(), edge_count));
    return Out(std::move(rows));
  }
  return bad(fmt::format("unknown codec {} for property stream {}", s->codec, name));
}

}  // namespace edge_sst

}  // namespace velk
