#include "storage/search/version_table.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "core/checksum.h"

namespace velk::search_delta {

namespace {

constexpr std::string_view kMagic = "VELKSV01";

StorageError inv(std::string_view m) { return StorageError::invariant(m); }

NodeId node_at(const uint8_t* p) { return NodeId::from_bytes(std::span<const uint8_t, 16>(p, 16)); }
bool all_zero(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

bool mul_overflows(uint64_t a, uint64_t b, uint64_t& out) { return __builtin_mul_overflow(a, b, &out); }
bool add_overflows(uint64_t a, uint64_t b, uint64_t& out) { return __builtin_add_overflow(a, b, &out); }

void put_node(byte_codec::ByteWriter& w, const NodeId& id) { w.raw(std::span<const uint8_t>(id.bytes())); }

}  // namespace

void SearchVersionTableRef::encode(byte_codec::ByteWriter& w) const {
  w.u64(offset);
  w.u64(length);
  w.u64(record_count);
  w.u64(live_count);
  w.u64(suppress_count);
  w.u32(page_count);
  put_node(w, min_node_id);
  put_node(w, max_node_id);
  w.u64(min_lsn);
  w.u64(max_lsn);
  w.u64(semantic_digest);
}

byte_codec::CodecResult<SearchVersionTableRef> SearchVersionTableRef::decode(byte_codec::ByteReader& r) {
  if (r.remaining() < kReferenceLen) return std::unexpected(byte_codec::CodecError::unexpected_end(kReferenceLen, r.remaining()));
  SearchVersionTableRef ref;
  ref.offset = *r.u64();
  ref.length = *r.u64();
  ref.record_count = *r.u64();
  ref.live_count = *r.u64();
  ref.suppress_count = *r.u64();
  ref.page_count = *r.u32();
  ref.min_node_id = node_at(r.raw(16)->data());
  ref.max_node_id = node_at(r.raw(16)->data());
  ref.min_lsn = *r.u64();
  ref.max_lsn = *r.u64();
  ref.semantic_digest = *r.u64();
  return ref;
}

StorageResult<uint64_t> check_table_reference(const SearchVersionTableRef& ref) {
  uint64_t counted = 0;
  if (ref.record_count < 1 || ref.page_count < 1 || ref.min_node_id > ref.max_node_id || ref.min_lsn < 1 ||
      ref.min_lsn > ref.max_lsn || ref.semantic_digest == 0 ||
      add_overflows(ref.live_count, ref.suppress_count, counted) || counted != ref.record_count) {
    return std::unexpected(inv("search version table reference has inconsistent statistics"));
  }
  if (ref.record_count > UINT64_MAX - (kRecordsPerPage - 1)) {
    return std::unexpected(inv("search version page count overflows"));
  }
  if (ref.record_count > kMaxRecords) {
    return std::unexpected(inv("search version table exceeds the bounded sparse directory"));
  }
  if (ref.page_count != (ref.record_count + kRecordsPerPage - 1) / kRecordsPerPage) {
    return std::unexpected(inv("search version table reference has inconsistent page count"));
  }
  uint64_t records = 0;
  if (mul_overflows(ref.record_count, kRecordLen, records)) {
    return std::unexpected(inv("search version record bytes overflow"));
  }
  uint64_t expected = 0;
  if (add_overflows(kHeaderLen, records, expected) ||
      add_overflows(expected, uint64_t{ref.page_count} * kDirectoryEntryLen, expected)) {
    return std::unexpected(inv("search version table length overflows"));
  }
  if (ref.length != expected) {
    return std::unexpected(inv("search version table reference has inconsistent byte length"));
  }
  uint64_t end = 0;
  if (add_overflows(ref.offset, ref.length, end)) {
    return std::unexpected(inv("search version table object range overflows u64"));
  }
  return end;
}

std::array<uint8_t, kHeaderLen> SearchVersionHeader::encode() const {
  byte_codec::ByteWriter w(kHeaderLen);
  w.raw(kMagic);
  w.u16(1);
  w.u16(kHeaderLen);
  w.u16(kRecordLen);
  w.u16(kDirectoryEntryLen);
  w.u32(kRecordsPerPage);
  w.u32(0);
  w.u64(record_count);
  w.u64(live_count);
  w.u64(suppress_count);
  w.u32(page_count);
  w.u32(0);
  w.u64(kHeaderLen);
  w.u64(directory_offset);
  w.u64(directory_len);
  w.u64(min_lsn);
  w.u64(max_lsn);
  put_node(w, min_node_id);
  put_node(w, max_node_id);
  w.u64(semantic_digest);
  w.u64(directory_xxh3);
  w.u32(0);  // checksum, patched below
  w.u32(0);
  w.u64(0);
  std::array<uint8_t, kHeaderLen> out;
  std::memcpy(out.data(), w.data().data(), kHeaderLen);
  const uint32_t crc = checksum::crc32(std::span<const uint8_t>(out));
  std::memcpy(out.data() + 144, &crc, 4);
  return out;
}

StorageResult<SearchVersionTableRef> SearchVersionHeader::reference_at(uint64_t offset) const {
  SearchVersionTableRef ref;
  ref.offset = offset;
  if (add_overflows(directory_offset, directory_len, ref.length)) {
    return std::unexpected(inv("search version table length overflows"));
  }
  ref.record_count = record_count;
  ref.live_count = live_count;
  ref.suppress_count = suppress_count;
  ref.page_count = page_count;
  ref.min_node_id = min_node_id;
  ref.max_node_id = max_node_id;
  ref.min_lsn = min_lsn;
  ref.max_lsn = max_lsn;
  ref.semantic_digest = semantic_digest;
  return ref;
}

StorageResult<SearchVersionHeader> SearchVersionHeader::decode(std::span<const uint8_t> b) {
  if (b.size() != kHeaderLen || std::memcmp(b.data(), kMagic.data(), kMagic.size()) != 0) {
    return std::unexpected(inv("search version table header magic/length mismatch"));
  }
  std::array<uint8_t, kHeaderLen> zeroed;
  std::memcpy(zeroed.data(), b.data(), kHeaderLen);
  std::memset(zeroed.data() + 144, 0, 4);
  if (checksum::crc32(std::span<const uint8_t>(zeroed)) != byte_codec::load_u32_le(b.data() + 144)) {
    return std::unexpected(inv("search version table header checksum mismatch"));
  }
  const uint8_t* p = b.data();
  if (byte_codec::load_u16_le(p + 8) != 1 || byte_codec::load_u16_le(p + 10) != kHeaderLen || byte_codec::load_u16_le(p + 12) != kRecordLen ||
      byte_codec::load_u16_le(p + 14) != kDirectoryEntryLen || byte_codec::load_u32_le(p + 16) != kRecordsPerPage || !all_zero(p + 20, 4) ||
      !all_zero(p + 52, 4) || !all_zero(p + 148, 12) || byte_codec::load_u64_le(p + 56) != kHeaderLen) {
    return std::unexpected(inv("search version table header format is unsupported"));
  }
  SearchVersionHeader h;
  h.record_count = byte_codec::load_u64_le(p + 24);
  h.live_count = byte_codec::load_u64_le(p + 32);
  h.suppress_count = byte_codec::load_u64_le(p + 40);
  h.page_count = byte_codec::load_u32_le(p + 48);
  h.directory_offset = byte_codec::load_u64_le(p + 64);
  h.directory_len = byte_codec::load_u64_le(p + 72);
  h.min_lsn = byte_codec::load_u64_le(p + 80);
  h.max_lsn = byte_codec::load_u64_le(p + 88);
  h.min_node_id = node_at(p + 96);
  h.max_node_id = node_at(p + 112);
  h.semantic_digest = byte_codec::load_u64_le(p + 128);
  h.directory_xxh3 = byte_codec::load_u64_le(p + 136);
  auto ref = h.reference_at(0);
  if (!ref) return std::unexpected(std::move(ref).error());
  if (auto c = check_table_reference(*ref); !c) return std::unexpected(std::move(c).error());
  if (h.directory_len > kMaxDirectoryLen || h.directory_xxh3 == 0) {
    return std::unexpected(inv("search version table header bounds are inconsistent"));
  }
  uint64_t records = 0;
  uint64_t dir_offset = 0;
  if (mul_overflows(h.record_count, kRecordLen, records)) {
    return std::unexpected(inv("search version table records overflow object offsets"));
  }
  if (add_overflows(kHeaderLen, records, dir_offset)) {
    return std::unexpected(inv("search version table directory offset overflows"));
  }
  if (h.directory_offset != dir_offset) {
    return std::unexpected(inv("search version table header bounds are inconsistent"));
  }
  return h;
}

void SearchVersionDirectoryEntry::encode(byte_codec::ByteWriter& w) const {
  put_node(w, first_node_id);
  put_node(w, last_node_id);
  w.u64(first_record);
  w.u32(record_count);
  w.u32(live_count);
  w.u32(suppress_count);
  w.u32(page_crc32);
  w.u64(min_lsn);
  w.u64(max_lsn);
  w.u64(0);
}

void SearchVersionRecord::encode(byte_codec::ByteWriter& w) const {
  put_node(w, node_id);
  w.u64(lsn);
  w.u64(payload_fingerprint);
  w.u64(live_ordinal ? *live_ordinal : kSuppressSentinel);
  w.u8(live_ordinal ? 1 : 2);
  w.raw(std::string_view("\0\0\0\0\0\0\0", 7));
}

StorageResult<std::vector<SearchVersionDirectoryEntry>> decode_directory(std::span<const uint8_t> bytes,
                                                                         const SearchVersionHeader& header) {
  if (bytes.size() % kDirectoryEntryLen != 0 || bytes.size() / kDirectoryEntryLen != header.page_count) {
    return std::unexpected(inv("search version directory entry count is inconsistent"));
  }
  const size_t n = bytes.size() / kDirectoryEntryLen;
  std::vector<SearchVersionDirectoryEntry> out;
  out.reserve(n);
  uint64_t records = 0;
  uint64_t live = 0;
  uint64_t suppress = 0;
  uint64_t min_lsn = UINT64_MAX;
  uint64_t max_lsn = 0;
  const auto partition = [] { return inv("search version directory is not a valid ordered partition"); };
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = bytes.data() + i * kDirectoryEntryLen;
    if (!all_zero(p + 72, 8)) return std::unexpected(inv("search version directory entry is malformed"));
    SearchVersionDirectoryEntry e;
    e.first_node_id = node_at(p);
    e.last_node_id = node_at(p + 16);
    e.first_record = byte_codec::load_u64_le(p + 32);
    e.record_count = byte_codec::load_u32_le(p + 40);
    e.live_count = byte_codec::load_u32_le(p + 44);
    e.suppress_count = byte_codec::load_u32_le(p + 48);
    e.page_crc32 = byte_codec::load_u32_le(p + 52);
    e.min_lsn = byte_codec::load_u64_le(p + 56);
    e.max_lsn = byte_codec::load_u64_le(p + 64);
    uint32_t counted = 0;
    if (e.record_count < 1 || e.record_count > kRecordsPerPage || e.first_record != records ||
        e.first_node_id > e.last_node_id || e.min_lsn < 1 || e.max_lsn < e.min_lsn ||
        __builtin_add_overflow(e.live_count, e.suppress_count, &counted) || counted != e.record_count ||
        (!out.empty() && e.first_node_id <= out.back().last_node_id)) {
      return std::unexpected(partition());
    }
    if (add_overflows(records, e.record_count, records)) {
      return std::unexpected(inv("search version directory count overflows"));
    }
    if (add_overflows(live, e.live_count, live)) {
      return std::unexpected(inv("search version directory live count overflows"));
    }
    if (add_overflows(suppress, e.suppress_count, suppress)) {
      return std::unexpected(inv("search version directory suppress count overflows"));
    }
    min_lsn = std::min(min_lsn, e.min_lsn);
    max_lsn = std::max(max_lsn, e.max_lsn);
    out.push_back(e);
  }
  if (out.empty() || records != header.record_count || live != header.live_count ||
      suppress != header.suppress_count || min_lsn != header.min_lsn || max_lsn != header.max_lsn ||
      out.front().first_node_id != header.min_node_id || out.back().last_node_id != header.max_node_id) {
    return std::unexpected(inv("search version directory disagrees with header statistics"));
  }
  return out;
}

StorageResult<ByteRange> page_byte_range(uint64_t table_offset, uint64_t table_length,
                                         const SearchVersionDirectoryEntry& entry) {
  uint64_t off = 0;
  uint64_t rel_start = 0;
  uint64_t rel_end = 0;
  uint64_t table_end = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  if (mul_overflows(entry.first_record, kRecordLen, off)) {
    return std::unexpected(inv("search version page offset overflows"));
  }
  if (add_overflows(off, kHeaderLen, rel_start)) return std::unexpected(inv("search version page start overflows"));
  if (add_overflows(rel_start, uint64_t{entry.record_count} * kRecordLen, rel_end)) {
    return std::unexpected(inv("search version page end overflows"));
  }
  if (add_overflows(table_offset, table_length, table_end)) {
    return std::unexpected(inv("search version table end overflows"));
  }
  if (add_overflows(table_offset, rel_start, start)) {
    return std::unexpected(inv("search version absolute page start overflows"));
  }
  if (add_overflows(table_offset, rel_end, end)) {
    return std::unexpected(inv("search version absolute page end overflows"));
  }
  if (start >= end || end > table_end) return std::unexpected(inv("search version page range leaves the containing table"));
  return ByteRange{start, end};
}

StorageResult<std::vector<SearchVersionRecord>> decode_page(std::span<const uint8_t> bytes,
                                                            const SearchVersionDirectoryEntry& entry) {
  if (bytes.size() != uint64_t{entry.record_count} * kRecordLen || checksum::crc32(bytes) != entry.page_crc32) {
    return std::unexpected(inv("search version page length/checksum mismatch"));
  }
  const size_t n = bytes.size() / kRecordLen;
  std::vector<SearchVersionRecord> out;
  out.reserve(n);
  uint64_t live = 0;
  uint64_t suppress = 0;
  uint64_t min_lsn = UINT64_MAX;
  uint64_t max_lsn = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = bytes.data() + i * kRecordLen;
    if (!all_zero(p + 41, 7)) return std::unexpected(inv("search version record reserved bytes are non-zero"));
    SearchVersionRecord r;
    r.node_id = node_at(p);
    r.lsn = byte_codec::load_u64_le(p + 16);
    r.payload_fingerprint = byte_codec::load_u64_le(p + 24);
    const uint64_t ordinal = byte_codec::load_u64_le(p + 32);
    const uint8_t tag = p[40];
    if (tag == 1) {
      if (ordinal == kSuppressSentinel) return std::unexpected(inv("search version live record uses suppress sentinel"));
      r.live_ordinal = ordinal;
      ++live;
    } else if (tag == 2) {
      if (ordinal != kSuppressSentinel) {
        return std::unexpected(inv("search version suppress record has a payload ordinal"));
      }
      ++suppress;
    } else {
      return std::unexpected(inv(fmt::format("search version record has unknown operation tag {}", tag)));
    }
    if (r.lsn == 0) return std::unexpected(inv("search version record uses reserved LSN zero"));
    if (!out.empty() && r.node_id <= out.back().node_id) {
      return std::unexpected(inv("search version page records are not strictly sorted"));
    }
    min_lsn = std::min(min_lsn, r.lsn);
    max_lsn = std::max(max_lsn, r.lsn);
    out.push_back(r);
  }
  if (out.empty() || out.front().node_id != entry.first_node_id || out.back().node_id != entry.last_node_id ||
      live != entry.live_count || suppress != entry.suppress_count || min_lsn != entry.min_lsn ||
      max_lsn != entry.max_lsn) {
    return std::unexpected(inv("search version page disagrees with its sparse directory entry"));
  }
  return out;
}

std::optional<size_t> locate_page(std::span<const SearchVersionDirectoryEntry> directory, const NodeId& id) {
  auto it = std::lower_bound(directory.begin(), directory.end(), id,
                             [](const SearchVersionDirectoryEntry& e, const NodeId& t) { return e.last_node_id < t; });
  if (it == directory.end() || it->first_node_id > id) return std::nullopt;
  return static_cast<size_t>(it - directory.begin());
}

}  // namespace velk::search_delta
