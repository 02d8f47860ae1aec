// Key resolution, edge point lookups, edge metadata and property rows of a
// paged edge reader.

#include <fmt/format.h>

#include <cstring>
#include <unordered_map>

#include "core/byte_codec.h"
#include "storage/sst/edges/paged_edge_reader.h"

namespace velk {

namespace {

std::unexpected<StorageError> inv(std::string m) { return std::unexpected(StorageError::invariant(m)); }

bool mul_over(uint64_t a, uint64_t b, uint64_t& out) { return __builtin_mul_overflow(a, b, &out); }
bool add_over(uint64_t a, uint64_t b, uint64_t& out) { return __builtin_add_overflow(a, b, &out); }

}  // namespace

StorageResult<std::optional<KeyEdgeRange>> PagedEdgeReader::resolve_key(const EdgeKey& key) const {
  if (paged_) return with_object_path(resolve_key_paged(key), path_);
  // Without page checksums the whole object answers, as for the lookups.
  using Out = std::optional<KeyEdgeRange>;
  auto full = VELK_TRY(full_reader());
  auto m = VELK_TRY(full->find_key(key));
  if (!m) return Out();
  const std::string_view offsets = VELK_TRY(full->section_bytes(EdgeSectionKind::kOffsets));
  const uint64_t w = full->offsets_width();
  const uint64_t a = VELK_TRY(read_offset_row(offsets, *m * w, w));
  const uint64_t b = VELK_TRY(read_offset_row(offsets, (*m + 1) * w, w));
  const auto& prefix = full->degree_prefix();
  return Out(KeyEdgeRange{a, b, prefix[*m], prefix[*m + 1] - prefix[*m]});
}

StorageResult<std::optional<KeyEdgeRange>> PagedEdgeReader::resolve_key_paged(const EdgeKey& key) const {
  using Out = std::optional<KeyEdgeRange>;
  auto bad = [](std::string d) { return std::unexpected(edge_corrupted(std::move(d))); };
  if (footer_.key_count == 0 || key < footer_.min_key || key > footer_.max_key) return Out();
  std::optional<uint64_t> k;
  if (resident_keys_) {
    k = VELK_TRY(key_ids::search(*resident_keys_, key));
  } else if (fence_) {
    auto [s, e] = fence_->locate(key, footer_.key_count);
    if (s >= e) return Out();
    const EdgeSection* keys = VELK_TRY(required(EdgeSectionKind::kKeyIds));
    uint64_t a, b;
    if (mul_over(s, 16, a)) return inv("key window start overflows u64");
    if (mul_over(e, 16, b)) return inv("key window end overflows u64");
    RangeBytes window = VELK_TRY(read_section_pages(*keys, a, b));
    VELK_TRY(fence_->check_key_window(window.view(), s, e));
    auto hit = VELK_TRY(key_ids::search(window.view(), key));
    if (hit) k = s + *hit;
  } else {
    const EdgeSection* keys = VELK_TRY(required(EdgeSectionKind::kKeyIds));
    uint64_t lo = 0, hi = footer_.key_count;
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      uint64_t at;
      if (mul_over(mid, 16, at)) return inv("remote key probe offset overflows u64");
      RangeBytes probe = VELK_TRY(read_section_pages(*keys, at, at + 16));
      const int c = std::memcmp(probe.data(), key.data(), 16);
      if (c > 0) hi = mid;
      else if (c < 0) lo = mid + 1;
      else {
        k = mid;
        break;
      }
    }
  }
  if (!k) return Out();
  const EdgeSection* offsets = VELK_TRY(required(EdgeSectionKind::kOffsets));
  const EdgeSection* ordinals = VELK_TRY(required(EdgeSectionKind::kEdgeOrdinals));
  uint64_t off_start, off_end, ord_start, ord_end;
  if (mul_over(*k, width_, off_start)) return inv("offset row start overflows u64");
  if (add_over(off_start, 2 * width_, off_end)) return inv("offset row end overflows u64");
  if (mul_over(*k, 8, ord_start)) return inv("ordinal row start overflows u64");
  if (add_over(ord_start, 16, ord_end)) return inv("ordinal row end overflows u64");
  auto rows = VELK_TRY(read_section_pages_jointly({{offsets, off_start, off_end}, {ordinals, ord_start, ord_end}}));
  const uint64_t start = VELK_TRY(read_offset_row(rows[0].view(), 0, width_));
  const uint64_t end = VELK_TRY(read_offset_row(rows[0].view(), width_, width_));
  if (start >= end) return bad(fmt::format("key index {} has invalid partner range [{}, {})", *k, start, end));
  const EdgeSection* partners = VELK_TRY(required(EdgeSectionKind::kPartners));
  if (end > partners->length) return bad(fmt::format("partner range end {} exceeds section length {}", end, partners->length));
  const uint64_t a = VELK_TRY(read_u64_row(rows[1].view()));
  const uint64_t b = VELK_TRY(read_u64_pair_second(rows[1].view()));
  if (a >= b || b > footer_.edge_count) return bad(fmt::format("key index {} has invalid edge ordinal range [{}, {})", *k, a, b));
  return Out(KeyEdgeRange{start, end, a, b - a});
}

StorageResult<std::optional<EdgePointHit>> PagedEdgeReader::lookup_edge_point(const EdgeKey& key, const EdgeKey& partner) const {
  if (!paged_) return lookup_whole(key, partner);
  return with_object_path(lookup_paged(key, partner), path_);
}

StorageResult<std::optional<EdgePointHit>> PagedEdgeReader::lookup_paged(const EdgeKey& key, const EdgeKey& partner) const {
  using Out = std::optional<EdgePointHit>;
  auto bad = [](std::string d) { return std::unexpected(edge_corrupted(std::move(d))); };
  auto range = VELK_TRY(resolve_key_paged(key));
  if (!range) return Out();
  const EdgeSection* partners = VELK_TRY(required(EdgeSectionKind::kPartners));
  const uint64_t block_len = range->partner_end - range->partner_start;
  RangeBytes head = VELK_TRY(read_section_pages(*partners, range->partner_start, range->partner_start + std::min<uint64_t>(block_len, 11)));
  auto degree = VELK_TRY(varint::read_u64(head.view(), 0));
  if (degree.value != range->degree)
    return bad(fmt::format("partner block degree {} disagrees with ordinal delta {}", degree.value, range->degree));
  if (degree.length >= head.size()) return bad("partner block is missing its encoding tag");
  const uint8_t tag = static_cast<uint8_t>(head.view()[degree.length]);
  std::optional<uint64_t> index;
  if (tag == kPartnerTagSplit) {
    VELK_TRY(PartnerBlock::check_wire_length(range->degree, block_len));
    RangeBytes block = VELK_TRY(read_section_pages(*partners, range->partner_start, range->partner_end));
    index = VELK_TRY(PartnerBlock::find(block.view(), partner));
  } else if (tag == kPartnerTagDense) {
    uint64_t payload_start, payload_len, payload_end;
    if (add_over(range->partner_start, degree.length + 1, payload_start)) return inv("dense partner payload start overflows u64");
    if (mul_over(range->degree, 16, payload_len)) return inv("dense partner payload length overflows u64");
    if (add_over(payload_start, payload_len, payload_end)) return inv("dense partner payload end overflows u64");
    if (payload_end != range->partner_end)
      return bad(fmt::format("dense partner payload ends at {}, expected {}", payload_end, range->partner_end));
    if (!page_checksums_) return bad("page checksum directory is not installed");
    const uint64_t ps = page_checksums_->page_size;
    // At most four verified pages are kept during one search.
    std::unordered_map<uint64_t, RangeBytes> cache;
    auto page = [&](uint64_t idx, const char* start_msg, const char* end_msg) -> StorageResult<RangeBytes> {
      if (auto it = cache.find(idx); it != cache.end()) return it->second;
      uint64_t start, end;
      if (mul_over(idx, ps, start)) return inv(start_msg);
      if (add_over(start, ps, end)) return inv(end_msg);
      end = std::min(end, partners->length);
      RangeBytes got = VELK_TRY(read_section_pages(*partners, start, end));
      if (cache.size() >= 4) cache.clear();
      cache.emplace(idx, got);
      return got;
    };
    uint64_t lo = 0, hi = range->degree;
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      uint64_t rel, probe_at;
      if (mul_over(mid, 16, rel)) return inv("dense partner probe overflows u64");
      if (add_over(payload_start, rel, probe_at)) return inv("dense partner probe start overflows u64");
      const uint64_t idx = probe_at / ps;
      const RangeBytes pg = VELK_TRY(page(idx, "dense partner page start overflows u64", "dense partner page end overflows u64"));
      const uint64_t local = probe_at - idx * ps;
      uint64_t local_end;
      if (add_over(local, 16, local_end)) return inv("dense partner local end overflows usize");
      if (local > pg.size()) return bad("dense partner probe starts outside verified page");
      uint8_t probe[16];
      if (local_end <= pg.size()) {
        std::memcpy(probe, pg.data() + local, 16);
      } else {
        const size_t have = pg.size() - local;
        std::memcpy(probe, pg.data() + local, have);
        if (idx == UINT64_MAX) return inv("dense partner page index overflows u64");
        const RangeBytes next = VELK_TRY(page(idx + 1, "dense partner next page overflows u64", "dense partner next page end overflows u64"));
        if (next.size() < 16 - have) return bad("dense partner probe is truncated across pages");
        std::memcpy(probe + have, next.data(), 16 - have);
      }
      const int c = std::memcmp(probe, partner.data(), 16);
      if (c > 0) hi = mid;
      else if (c < 0) lo = mid + 1;
      else {
        index = mid;
        break;
      }
    }
  } else {
    return bad(fmt::format("unknown partner block tag 0x{:02x}", tag));
  }
  if (!index) return Out();
  if (*index >= range->degree) return bad("partner search returned an index outside block degree");
  uint64_t ordinal;
  if (add_over(range->first_ordinal, *index, ordinal)) return inv("edge ordinal overflows u64");
  if (ordinal >= footer_.edge_count) return bad("edge ordinal exceeds footer edge_count");
  const EdgeSection* lsns = VELK_TRY(required(EdgeSectionKind::kPerEdgeLsn));
  uint64_t lsn_at, lsn_end;
  if (mul_over(ordinal, 8, lsn_at)) return inv("LSN row start overflows u64");
  if (add_over(lsn_at, 8, lsn_end)) return inv("LSN row end overflows u64");
  RangeBytes lsn_row = VELK_TRY(read_section_pages(*lsns, lsn_at, lsn_end));
  EdgePointHit hit{VELK_TRY(read_u64_row(lsn_row.view())), ordinal, false};
  if (const EdgeSection* tomb = EdgeSstSections::first(footer_.sections, EdgeSectionKind::kTombstones)) {
    RangeBytes byte = VELK_TRY(read_section_pages(*tomb, ordinal / 8, ordinal / 8 + 1));
    hit.tombstone = (static_cast<uint8_t>(byte.view()[0]) >> (ordinal % 8)) & 1;
  }
  return Out(hit);
}

// Tables without page checksums: the whole object, "<edges>" in its errors.
StorageResult<std::optional<EdgePointHit>> PagedEdgeReader::lookup_whole(const EdgeKey& key, const EdgeKey& partner) const {
  using Out = std::optional<EdgePointHit>;
  auto bad = [](std::string d) { return std::unexpected(edge_corrupted(std::move(d))); };
  auto full = VELK_TRY(full_reader());
  auto m = VELK_TRY(full->find_key(key));
  if (!m) return Out();
  const std::string_view offsets = VELK_TRY(full->section_bytes(EdgeSectionKind::kOffsets));
  const std::string_view blocks = VELK_TRY(full->section_bytes(EdgeSectionKind::kPartners));
  const uint64_t w = full->offsets_width();
  uint64_t c0, c1;
  if (mul_over(*m, w, c0) || add_over(c0, w, c1) || add_over(c1, w, c1)) return inv("offset read end overflows usize");
  const uint64_t a = VELK_TRY(read_offset_row(offsets, *m * w, w));
  const uint64_t b = VELK_TRY(read_offset_row(offsets, (*m + 1) * w, w));
  if (a > b || b > blocks.size()) return bad(fmt::format("partner block bounds [{}, {}) exceed section length {}", a, b, blocks.size()));
  auto index = VELK_TRY(PartnerBlock::find(blocks.substr(a, b - a), partner));
  if (!index) return Out();
  uint64_t ordinal;
  if (add_over(full->degree_prefix()[*m], *index, ordinal)) return inv("edge point offset overflows usize");
  const uint64_t e = full->footer().edge_count;
  if (ordinal >= e) return bad(fmt::format("edge point offset {} exceeds edge_count {}", ordinal, e));
  const std::string_view lsns = VELK_TRY(full->section_bytes(EdgeSectionKind::kPerEdgeLsn));
  if (ordinal >= (uint64_t{1} << 61)) return inv("edge LSN offset overflows usize");
  if (ordinal * 8 + 8 > lsns.size()) return bad(fmt::format("per-edge LSN row {} exceeds section length {}", ordinal, lsns.size()));
  EdgePointHit hit{byte_codec::load_u64_le(reinterpret_cast<const uint8_t*>(lsns.data()) + ordinal * 8), ordinal, false};
  if (EdgeSstSections::first(full->footer().sections, EdgeSectionKind::kTombstones)) {
    const std::string_view tomb = VELK_TRY(full->section_bytes(EdgeSectionKind::kTombstones));
    if (ordinal / 8 >= tomb.size()) return bad(fmt::format("per-edge tombstone row {} exceeds section length {}", ordinal, tomb.size()));
    hit.tombstone = (static_cast<uint8_t>(tomb[ordinal / 8]) >> (ordinal % 8)) & 1;
  }
  return Out(hit);
}

StorageResult<std::optional<EdgeMetadata>> PagedEdgeReader::edge_metadata(const EdgeKey& key) const {
  if (!paged_) {
    auto full = VELK_TRY(full_reader());
    return full->edge_metadata(key);
  }
  return with_object_path(metadata_paged(key), path_);
}

StorageResult<std::optional<EdgeMetadata>> PagedEdgeReader::edge_metadata_without_lsns(const EdgeKey& key) const {
  if (!paged_) return edge_metadata(key);
  auto md = VELK_TRY(with_object_path(metadata_paged(key, false), path_));
  if (!md) return md;
  for (size_t i = 1; i < md->partner_ids.size(); ++i) {
    if (!(md->partner_ids[i - 1] < md->partner_ids[i])) return edge_metadata(key);
  }
  return md;
}

StorageResult<std::optional<EdgeMetadata>> PagedEdgeReader::metadata_paged(const EdgeKey& key, bool with_lsns) const {
  using Out = std::optional<EdgeMetadata>;
  auto bad = [](std::string d) { return std::unexpected(edge_corrupted(std::move(d))); };
  auto range = VELK_TRY(resolve_key_paged(key));
  if (!range) return Out();
  const uint64_t block_len = range->partner_end - range->partner_start;
  VELK_TRY(PartnerBlock::check_wire_length(range->degree, block_len));
  const EdgeSection* partners = VELK_TRY(required(EdgeSectionKind::kPartners));
  RangeBytes block = VELK_TRY(read_section_pages(*partners, range->partner_start, range->partner_end));
  const uint64_t limit = VELK_TRY(edge_decode_max_bytes());
  auto decoded = VELK_TRY(PartnerBlock::decode(block.view(), 0, range->degree, limit));
  if (decoded.block_length != block_len)
    return bad(fmt::format("partner block consumed {} bytes, expected {}", decoded.block_length, block_len));
  uint64_t end_ordinal, lsn_start, lsn_end;
  if (add_over(range->first_ordinal, range->degree, end_ordinal)) return inv("edge metadata range overflows u64");
  const EdgeSection* lsns = VELK_TRY(required(EdgeSectionKind::kPerEdgeLsn));
  if (mul_over(range->first_ordinal, 8, lsn_start)) return inv("LSN byte start overflows u64");
  if (mul_over(end_ordinal, 8, lsn_end)) return inv("LSN byte end overflows u64");
  const EdgeSection* tomb = EdgeSstSections::first(footer_.sections, EdgeSectionKind::kTombstones);
  // The LSN section is the largest after the partners: a reader that has
  // nothing to weigh them against leaves its pages unread.
  std::vector<SectionRange> reads;
  if (with_lsns) reads.push_back({lsns, lsn_start, lsn_end});
  if (tomb) {
    uint64_t rounded;
    if (add_over(end_ordinal, 7, rounded)) return inv("tombstone end rounds past u64");
    reads.push_back({tomb, range->first_ordinal / 8, rounded / 8});
  }
  std::vector<RangeBytes> got;
  if (!reads.empty()) got = VELK_TRY(read_section_pages_jointly(reads));
  EdgeMetadata md;
  md.first_ordinal = range->first_ordinal;
  md.partner_ids = std::move(decoded.partners);
  md.lsns.assign(range->degree, 0);
  md.tombstone_flags.assign(range->degree, false);
  if (with_lsns) {
    const std::string_view lsn_bytes = got[0].view();
    if (lsn_bytes.size() / 8 != range->degree || lsn_bytes.size() % 8 != 0)
      return bad(fmt::format("decoded {} LSNs for degree {}", lsn_bytes.size() / 8, range->degree));
    for (uint64_t i = 0; i < range->degree; ++i)
      md.lsns[i] = byte_codec::load_u64_le(reinterpret_cast<const uint8_t*>(lsn_bytes.data()) + 8 * i);
  }
  if (tomb) {
    const std::string_view bits = got[with_lsns ? 1 : 0].view();
    const uint64_t base = 8 * (range->first_ordinal / 8);
    for (uint64_t i = 0; i < range->degree; ++i) {
      const uint64_t o = range->first_ordinal + i;
      md.tombstone_flags[i] = (static_cast<uint8_t>(bits[(o - base) / 8]) >> (o % 8)) & 1;
    }
  }
  return Out(std::move(md));
}

StorageResult<std::optional<std::vector<PropertyRow>>> PagedEdgeReader::read_property_rows(std::string_view column,
                                                                                           uint64_t start, uint64_t end) const {
  using Out = std::optional<std::vector<PropertyRow>>;
  auto bad = [&](std::string d) { return std::unexpected(StorageError::corrupted(path_, std::move(d))); };
  const uint64_t e = footer_.edge_count;
  if (end < start || end > e) return bad(fmt::format("property row range [{}, {}) exceeds edge_count {}", start, end, e));
  const EdgeSection* s = nullptr;
  for (const EdgeSection& sec : footer_.sections)
    if (sec.kind == EdgeSectionKind::kPropertyColumn && sec.name == column) {
      s = &sec;
      break;
    }
  if (!s) return Out();
  // Whole-section encodings, and pages of a table whose pages cannot be
  // verified one by one, come from the whole (checksummed) object.
  if ((s->codec != 2 && s->codec != 3) || !paged_) {
    auto full = VELK_TRY(full_reader());
    auto rows = VELK_TRY(with_object_path(full->property_column(column), path_));
    if (!rows) return Out();
    return Out(std::vector<PropertyRow>(rows->begin() + start, rows->begin() + end));
  }
  if (start >= end) return Out(std::vector<PropertyRow>());
  return with_object_path(
      [&]() -> StorageResult<Out> {
        RangeBytes head = VELK_TRY(read_section_pages(*s, 0, std::min<uint64_t>(kPropertyPageHeaderBytes, s->length)));
        const auto h = VELK_TRY(EdgePropertyPages::decode_header(head.view(), s->length));
        RangeBytes dir_bytes = VELK_TRY(read_section_pages(*s, 0, h.directory_end));
        const auto dir = VELK_TRY(EdgePropertyPages::decode_directory(dir_bytes.view(), s->length));
        if (dir.row_count != e)
          return std::unexpected(edge_corrupted(fmt::format("property stream '{}' rows {} != edge_count {}", column, dir.row_count, e)));
        std::vector<PropertyRow> out;
        out.reserve(byte_codec::reserve_hint(end - start, sizeof(PropertyRow)));
        for (const PropertyPageEntry& p : dir.entries) {
          uint64_t row_end, byte_end;
          if (add_over(p.first_row, p.rows, row_end)) return std::unexpected(edge_corrupted("property page row end exceeds u64"));
          if (row_end <= start || p.first_row >= end) continue;
          if (add_over(p.payload_offset, p.payload_length, byte_end))
            return std::unexpected(edge_corrupted("property page byte end exceeds u64"));
          RangeBytes stored = VELK_TRY(read_section_pages(*s, p.payload_offset, byte_end));
          auto rows = VELK_TRY(EdgePropertyPages::decode_page(stored.view(), p, s->codec == 3));
          const uint64_t lo = std::max(start, p.first_row) - p.first_row;
          const uint64_t hi = std::min(end, row_end) - p.first_row;
          for (uint64_t i = lo; i < hi && i < rows.size(); ++i) out.push_back(std::move(rows[i]));
        }
        if (out.size() != end - start) return std::unexpected(edge_corrupted("property pages did not cover the requested row range"));
        return Out(std::move(out));
      }(),
      path_);
}

}  // namespace velk
