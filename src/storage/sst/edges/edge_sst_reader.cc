#include "storage/sst/edges/edge_sst_reader.h"

#include <algorithm>

#include <fmt/format.h>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "core/byte_codec.h"
#include "core/checksum.h"

namespace velk {

namespace {

std::unexpected<StorageError> bad(std::string m) { return std::unexpected(edge_corrupted(std::move(m))); }
std::unexpected<StorageError> inv(std::string m) { return std::unexpected(StorageError::invariant(m)); }

// A walk hands back what it has passed every this many bytes of a section.
constexpr uint64_t kEdgeWalkReleaseStep = uint64_t{256} << 10;

// The passed part of one section of a consumed walk: whole pages from
// `released` up to the walk's position go back to the system.
struct EdgeWalkRelease {
  const char* released = nullptr;
  uint64_t bytes = 0;

  void upto(const char* at) {
    if (static_cast<uint64_t>(at - released) < kEdgeWalkReleaseStep) return;
#if defined(__linux__)
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t from = (reinterpret_cast<uintptr_t>(released) + page - 1) & ~(page - 1);
    const uintptr_t to = reinterpret_cast<uintptr_t>(at) & ~(page - 1);
    if (from < to && madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED) == 0) bytes += to - from;
    released = reinterpret_cast<const char*>(std::max(from, to));
#else
    released = at;
#endif
  }
};

}  // namespace

StorageResult<std::shared_ptr<const EdgeSstReader>> EdgeSstReader::open(Bytes object) {
  auto owner = std::make_shared<const Bytes>(std::move(object));
  const std::span<const uint8_t> span(reinterpret_cast<const uint8_t*>(owner->data()), owner->size());
  return open(SharedBuffer(std::move(owner), span));
}

StorageResult<std::shared_ptr<const EdgeSstReader>> EdgeSstReader::open(SharedBuffer object) {
  auto r = std::make_shared<EdgeSstReader>(EdgeSstReader());
  r->bytes_ = std::move(object);
  const std::string_view all = r->bytes_.view();
  r->header_ = VELK_TRY(EdgeSstHeader::decode(all));
  const uint32_t footer_len = VELK_TRY(EdgeSstFooter::decode_trailer(all));
  if (footer_len > all.size()) return bad(fmt::format("footer_len {} exceeds file size {}", footer_len, all.size()));
  r->footer_ = VELK_TRY(EdgeSstFooter::decode(all.size(), all.substr(all.size() - footer_len)));
  r->width_code_ = VELK_TRY(OffsetsWidth::from_bits(r->footer_.offsets_bits));
  const auto& secs = r->footer_.sections;
  const EdgeSection* topo[5] = {};
  for (uint16_t kind : {EdgeSectionKind::kKeyIds, EdgeSectionKind::kOffsets, EdgeSectionKind::kPartners,
                        EdgeSectionKind::kPerEdgeLsn})
    topo[kind] = VELK_TRY(EdgeSstSections::required(secs, kind));
  for (uint16_t kind = 1; kind <= 4; ++kind)
    if (topo[kind]->codec != 0) return bad(fmt::format("topology section kind {} must be uncompressed", edge_kind_hex(kind)));
  const uint64_t k = r->footer_.key_count, e = r->footer_.edge_count, w = r->offsets_width();
  if (k >= (uint64_t{1} << 60)) return inv("key_ids length overflows u64");
  if (topo[1]->length != k * 16) return bad(fmt::format("key_ids length {} != key_count*16 ({})", topo[1]->length, k * 16));
  if (topo[2]->length != (k + 1) * w)
    return bad(fmt::format("offsets length {} != (key_count+1)*{} ({})", topo[2]->length, w, (k + 1) * w));
  if (e >= (uint64_t{1} << 61)) return inv("per-edge LSN length overflows u64");
  if (topo[4]->length != e * 8) return bad(fmt::format("per_edge_lsn length {} != edge_count*8 ({})", topo[4]->length, e * 8));
  if (k > e) return bad(fmt::format("key_count {} exceeds edge_count {}", k, e));
  const EdgeSection* ords = VELK_TRY(EdgeSstSections::optional(secs, EdgeSectionKind::kEdgeOrdinals));
  if (!ords && r->header_.format_minor >= 2) return bad("edge SST v1.2 is missing its edge ordinal section");
  if (ords) {
    if (ords->codec != 0) return bad("edge ordinal section must be uncompressed");
    if (ords->length != (k + 1) * 8) return bad(fmt::format("edge ordinal length {} != (key_count+1)*8 ({})", ords->length, (k + 1) * 8));
  }
  const EdgeSection* tomb = VELK_TRY(EdgeSstSections::optional(secs, EdgeSectionKind::kTombstones));
  if ((tomb != nullptr) != ((r->header_.flags & EdgeSstFlags::kHasTombstones) != 0))
    return bad("HAS_TOMBSTONES flag and tombstone section presence disagree");
  if (tomb) {
    if (tomb->codec != 0) return bad("tombstone section must be uncompressed");
    if (tomb->length != (e + 7) / 8) return bad(fmt::format("tombstone length {} != ceil(edge_count/8) ({})", tomb->length, (e + 7) / 8));
  }
  const EdgeSection* fence = VELK_TRY(EdgeSstSections::optional(secs, EdgeSectionKind::kFenceIndex));
  if (fence && fence->codec != 0) return bad("fence index must be uncompressed");
  for (const EdgeSection& s : secs)
    if (s.kind != EdgeSectionKind::kPropertyColumn) VELK_TRY(r->verified_section_payload(s));
  const EdgeSection* dir = nullptr;
  const EdgeSection* binding = nullptr;
  for (const EdgeSection& s : secs) {
    if (s.kind == EdgeSectionKind::kPageChecksumDirectory) {
      if (dir) return bad("edge SST contains duplicate page checksum directories");
      dir = &s;
    }
  }
  if (!dir && r->header_.format_minor >= 2) return bad("edge SST v1.2 is missing its page checksum directory");
  if (dir) {
    if (!dir->name.empty() || dir->codec != 0) return bad("page checksum directory must be unnamed and uncompressed");
    if (dir->length > kPageChecksumDirectoryLimit)
      return bad(fmt::format("page checksum directory length {} exceeds limit {}", dir->length, kPageChecksumDirectoryLimit));
    VELK_TRY(PageChecksumDirectory::decode(VELK_TRY(r->section_payload(*dir)), secs));
  }
  for (const EdgeSection& s : secs) {
    if (s.kind == EdgeSectionKind::kIdentityBinding) {
      if (binding) return bad("edge SST contains duplicate identity bindings");
      binding = &s;
    }
  }
  if (binding) {
    if (!binding->name.empty() || binding->codec != 0) return bad("edge SST identity binding must be unnamed and uncompressed");
    auto b = VELK_TRY(EdgeSstBinding::decode(VELK_TRY(r->section_payload(*binding))));
    VELK_TRY(EdgeSstBinding::verify(b, all.substr(0, 64), secs, false, EdgeKey{}));
  }
  if (fence) r->fence_ = VELK_TRY(FenceIndex::decode(VELK_TRY(r->section_payload(*fence))));
  r->key_ids_ = topo[1];
  r->offsets_ = topo[2];
  r->partners_ = topo[3];
  r->lsns_ = topo[4];
  r->tombstones_ = tomb;
  VELK_TRY(r->build_prefix());
  return std::shared_ptr<const EdgeSstReader>(std::move(r));
}

StorageResult<void> EdgeSstReader::build_prefix() {
  const uint64_t k = footer_.key_count;
  prefix_.assign(1, 0);
  if (k == 0) {
    if (footer_.edge_count != 0) return bad(fmt::format("edge SST claims key_count=0 but edge_count={}", footer_.edge_count));
    return {};
  }
  const std::string_view offsets = VELK_TRY(section_payload(*offsets_));
  const std::string_view partners = VELK_TRY(section_payload(*partners_));
  const uint64_t w = offsets_width();
  prefix_.reserve(byte_codec::reserve_hint(k + 1, 8));
  for (uint64_t i = 0; i < k; ++i) {
    const uint64_t at = VELK_TRY(read_offset_row(offsets, i * w, w));
    auto d = VELK_TRY(varint::read_u64(partners, at));
    uint64_t next;
    if (__builtin_add_overflow(prefix_.back(), d.value, &next)) return inv("cumulative edge count overflows u64 while opening SST");
    prefix_.push_back(next);
  }
  if (prefix_.back() != footer_.edge_count)
    return bad(fmt::format("edge SST cumulative degrees ({}) disagree with footer.edge_count ({})", prefix_.back(),
                           footer_.edge_count));
  return {};
}

StorageResult<std::string_view> EdgeSstReader::section_payload(const EdgeSection& s) const {
  uint64_t end;
  if (__builtin_add_overflow(s.offset, s.length, &end)) return inv("section offset+length overflows u64");
  const uint64_t len = bytes_.size();
  if (len < 20) return inv("edge body is shorter than its footer trailer");
  if (s.offset < 64 || end > len - 20)
    return bad(fmt::format("section '{}' [{}, {}) outside body window [{}, {})", s.name, s.offset, end, 64, len - 20));
  return bytes_.view().substr(s.offset, s.length);
}

StorageResult<std::string_view> EdgeSstReader::verified_section_payload(const EdgeSection& s) const {
  const std::string_view p = VELK_TRY(section_payload(s));
  if (checksum::xxh3_64(p) != s.xxh3)
    return bad(fmt::format("section '{}' (kind {}) xxhash mismatch", s.name, edge_kind_hex(s.kind)));
  return p;
}

StorageResult<std::string_view> EdgeSstReader::section_bytes(uint16_t kind, std::string_view name) const {
  const EdgeSection* s = EdgeSstSections::first(footer_.sections, kind, name);
  if (!s) return bad(fmt::format("edge SST missing section kind={} name='{}'", edge_kind_hex(kind), name));
  return kind == EdgeSectionKind::kPropertyColumn ? verified_section_payload(*s) : section_payload(*s);
}

StorageResult<std::optional<EdgeSectionBytes>> EdgeSstReader::find_section(uint16_t kind, std::string_view name) const {
  using Out = std::optional<EdgeSectionBytes>;
  const EdgeSection* s = EdgeSstSections::first(footer_.sections, kind, name);
  if (!s) return Out();
  const std::string_view payload =
      VELK_TRY(kind == EdgeSectionKind::kPropertyColumn ? verified_section_payload(*s) : section_payload(*s));
  return Out(EdgeSectionBytes{payload, s->codec});
}

StorageResult<std::vector<EdgeEntry>> EdgeSstReader::partners() const {
  std::vector<EdgeEntry> out;
  out.reserve(footer_.edge_count);
  VELK_TRY(for_each_partner([&](const EdgeEntry& e) -> StorageResult<void> {
    out.push_back(e);
    return {};
  }));
  return out;
}

StorageResult<void> EdgeSstReader::for_each_partner(
    const std::function<StorageResult<void>(const EdgeEntry&)>& each) const {
  VELK_TRY(walk_partners(each, false));
  return {};
}

StorageResult<uint64_t> EdgeSstReader::consume_partners(
    const std::function<StorageResult<void>(const EdgeEntry&)>& each) const {
  return walk_partners(each, true);
}

StorageResult<uint64_t> EdgeSstReader::walk_partners(const std::function<StorageResult<void>(const EdgeEntry&)>& each,
                                                     bool release) const {
  const std::string_view keys = VELK_TRY(section_payload(*key_ids_));
  const std::string_view offsets = VELK_TRY(section_payload(*offsets_));
  const std::string_view blocks = VELK_TRY(section_payload(*partners_));
  const std::string_view lsns = VELK_TRY(section_payload(*lsns_));
  std::string_view tomb;
  if (tombstones_) tomb = VELK_TRY(section_payload(*tombstones_));
  const uint64_t limit = VELK_TRY(edge_decode_max_bytes());
  const uint64_t w = offsets_width();
  // A block before the current one is passed only when blocks ascend.
  if (release) {
    uint64_t last = 0;
    for (uint64_t i = 0; release && i < footer_.key_count; ++i) {
      const uint64_t at = VELK_TRY(read_offset_row(offsets, i * w, w));
      release = at >= last;
      last = at;
    }
  }
  EdgeWalkRelease passed_blocks{blocks.data()}, passed_lsns{lsns.data()};
  uint64_t e = 0;
  for (uint64_t i = 0; i < footer_.key_count; ++i) {
    const EdgeKey key = key_at(keys, 16 * i);
    uint64_t end;
    if (__builtin_add_overflow(i * w, w, &end)) return inv("offset read end overflows usize");
    const uint64_t at = VELK_TRY(read_offset_row(offsets, i * w, w));
    if (prefix_[i + 1] < prefix_[i]) return inv("partner degree does not fit usize");
    if (release && at <= blocks.size() && 8 * e <= lsns.size()) {
      passed_blocks.upto(blocks.data() + at);
      passed_lsns.upto(lsns.data() + 8 * e);
    }
    auto block = VELK_TRY(PartnerBlock::decode(blocks, at, prefix_[i + 1] - prefix_[i], limit));
    for (const EdgeKey& p : block.partners) {
      if (e >= footer_.edge_count) return bad(fmt::format("edge point offset {} exceeds edge_count {}", e, footer_.edge_count));
      if (e * 8 + 8 > lsns.size()) return bad(fmt::format("per-edge LSN row {} exceeds section length {}", e, lsns.size()));
      EdgeEntry entry{key, p, byte_codec::load_u64_le(reinterpret_cast<const uint8_t*>(lsns.data()) + 8 * e), false};
      if (tombstones_) {
        if (e / 8 >= tomb.size()) return bad(fmt::format("per-edge tombstone row {} exceeds section length {}", e, tomb.size()));
        entry.tombstone = (static_cast<uint8_t>(tomb[e / 8]) >> (e % 8)) & 1;
      }
      VELK_TRY(each(entry));
      ++e;
    }
  }
  return passed_blocks.bytes + passed_lsns.bytes;
}

StorageResult<std::optional<uint64_t>> EdgeSstReader::find_key(const EdgeKey& key) const {
  using Out = std::optional<uint64_t>;
  if (footer_.key_count == 0 || key < footer_.min_key || key > footer_.max_key) return Out();
  const std::string_view keys = VELK_TRY(section_payload(*key_ids_));
  auto [start, end] = fence_ && !fence_->entries.empty() ? fence_->locate(key, footer_.key_count)
                                                         : std::pair<uint64_t, uint64_t>{0, footer_.key_count};
  if (start == end) return Out();
  uint64_t end_bytes;
  if (__builtin_mul_overflow(end, uint64_t{16}, &end_bytes)) return inv("key-id window end overflows usize");
  if (start > end || end_bytes > keys.size())
    return bad(fmt::format("key-id window [{}, {}) exceeds section length {}", start * 16, end_bytes, keys.size()));
  auto hit = VELK_TRY(key_ids::search(keys.substr(start * 16, end_bytes - start * 16), key));
  if (!hit) return Out();
  return Out(start + *hit);
}

StorageResult<std::optional<EdgeMetadata>> EdgeSstReader::edge_metadata(const EdgeKey& key) const {
  using Out = std::optional<EdgeMetadata>;
  auto m = VELK_TRY(find_key(key));
  if (!m) return Out();
  const std::string_view offsets = VELK_TRY(section_payload(*offsets_));
  const std::string_view blocks = VELK_TRY(section_payload(*partners_));
  const std::string_view lsns = VELK_TRY(section_payload(*lsns_));
  const uint64_t w = offsets_width();
  const uint64_t a = VELK_TRY(read_offset_row(offsets, *m * w, w));
  const uint64_t b = VELK_TRY(read_offset_row(offsets, (*m + 1) * w, w));
  if (a > b || b > blocks.size())
    return bad(fmt::format("partner block bounds [{}, {}) exceed section length {}", a, b, blocks.size()));
  const uint64_t limit = VELK_TRY(edge_decode_max_bytes());
  const uint64_t first = prefix_[*m];
  auto block = VELK_TRY(PartnerBlock::decode(blocks, a, prefix_[*m + 1] - first, limit));
  if (block.block_length != b - a)
    return bad(fmt::format("partner block at offset {}: consumed {} bytes, expected {} per offsets sentinel", a,
                           block.block_length, b - a));
  EdgeMetadata md;
  md.first_ordinal = first;
  md.lsns.reserve(block.partners.size());
  md.tombstone_flags.reserve(block.partners.size());
  std::string_view tomb;
  if (tombstones_) tomb = VELK_TRY(section_payload(*tombstones_));
  for (uint64_t i = 0; i < block.partners.size(); ++i) {
    const uint64_t r = first + i;
    md.lsns.push_back(byte_codec::load_u64_le(reinterpret_cast<const uint8_t*>(lsns.data()) + 8 * r));
    md.tombstone_flags.push_back(tombstones_ ? ((static_cast<uint8_t>(tomb[r / 8]) >> (r % 8)) & 1) != 0 : false);
  }
  md.partner_ids = std::move(block.partners);
  return Out(std::move(md));
}

StorageResult<std::optional<std::vector<PropertyRow>>> EdgeSstReader::property_column(std::string_view name) const {
  return edge_sst::decode_property_section(*this, name);
}

}  // namespace velk
