#include "storage/index/label_index.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/byte_codec.h"
#include "core/checksum.h"
#include "storage/index/paged_index_builder.h"
#include "storage/index/paged_index_reader.h"
#include "storage/store/paths.h"

namespace velk {

namespace {

constexpr std::string_view kFooterMagic = "VELKLF02";
constexpr size_t kMembershipKey = 20;

StorageError invariant(std::string_view m) { return StorageError::invariant(m); }

using paged_le::bytes_of;
using paged_le::get_u16;
using paged_le::get_u32;
using paged_le::get_u64;

void put_u32_be(std::string& out, uint32_t v) {
  const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}

uint32_t get_u32_be(std::string_view b) {
  return uint32_t(uint8_t(b[0])) << 24 | uint32_t(uint8_t(b[1])) << 16 | uint32_t(uint8_t(b[2])) << 8 |
         uint32_t(uint8_t(b[3]));
}

std::string_view view_of(const Uuid& u) { return {reinterpret_cast<const char*>(u.bytes().data()), 16}; }

NodeId node_from(std::string_view sixteen) {
  return NodeId::from_bytes(std::span<const uint8_t, 16>(reinterpret_cast<const uint8_t*>(sixteen.data()), 16));
}

// Keys compare on their first 20 bytes, then by length.
int compare_membership(std::string_view key, std::string_view search) {
  if (int c = compare_index_keys(key.substr(0, kMembershipKey), search); c != 0) return c;
  return key.size() < kMembershipKey ? -1 : (key.size() > kMembershipKey ? 1 : 0);
}

}  // namespace

uint32_t label_counts_checksum(std::span<const std::pair<uint32_t, uint64_t>> counts) {
  uint32_t crc = 0;
  for (const auto& [label, count] : counts) {
    std::string rec;
    put_u32_be(rec, label);
    paged_le::put_u64(rec, count);
    crc = checksum::crc32_update(crc, bytes_of(rec));
  }
  return crc;
}

// ---- footer ----

std::string LabelIndexFooterV2::encode() const {
  std::string f;
  f.reserve(kLabelIndexFooterSize);
  f.append(kFooterMagic);
  paged_le::put_u16(f, 2);
  f.push_back(6);
  f.push_back(0);
  paged_le::put_u64(f, region_end);
  paged_le::put_u64(f, posting_count);
  paged_le::put_u64(f, label_count);
  paged_le::put_u32(f, header_checksum);
  paged_le::put_u32(f, counts_checksum);
  paged_le::put_u32(f, region_checksum);
  f.append(view_of(binding));
  paged_le::put_u32(f, 0);
  paged_le::put_u32(f, checksum::crc32(bytes_of(f)));
  return f;
}

StorageResult<LabelIndexFooterV2> LabelIndexFooterV2::decode(std::string_view b) {
  if (b.size() != kLabelIndexFooterSize || b.substr(0, 8) != kFooterMagic || get_u16(b, 8) != 2 || b[10] != 6 ||
      b[11] != 0 || get_u32(b, 64) != 0)
    return std::unexpected(invariant("invalid label-index V2 footer"));
  if (checksum::crc32(bytes_of(b.substr(0, 68))) != get_u32(b, 68))
    return std::unexpected(invariant("label-index V2 footer checksum mismatch"));
  LabelIndexFooterV2 f;
  f.region_end = get_u64(b, 12);
  f.posting_count = get_u64(b, 20);
  f.label_count = get_u64(b, 28);
  f.header_checksum = get_u32(b, 36);
  f.counts_checksum = get_u32(b, 40);
  f.region_checksum = get_u32(b, 44);
  f.binding = Uuid::from_bytes(std::span<const uint8_t, 16>(reinterpret_cast<const uint8_t*>(b.data()) + 48, 16));
  return f;
}

// ---- pages ----

std::optional<MembershipKey> split_membership_key(std::string_view key) {
  if (key.size() != kMembershipKey) return std::nullopt;
  return MembershipKey{get_u32_be(key), node_from(key.substr(4))};
}

bool append_leaf_memberships(std::string_view page, std::vector<MembershipKey>& out) {
  if (page.size() < 16) return false;
  const uint32_t n = get_u32(page, 4);
  const size_t before = out.size();
  // An entry is a 2-byte key length, the key, and a 2-byte value length.
  constexpr size_t kEntry = 2 + kMembershipKey + 2;
  if (n > (page.size() - 16) / kEntry) return false;
  out.reserve(before + n);
  size_t at = 16;
  for (uint32_t i = 0; i < n; ++i, at += kEntry) {
    if (get_u16(page, at) != kMembershipKey || get_u16(page, at + 2 + kMembershipKey) != 0) {
      out.resize(before);
      return false;
    }
    const std::string_view key = page.substr(at + 2, kMembershipKey);
    out.push_back(MembershipKey{get_u32_be(key), node_from(key.substr(4))});
  }
  return true;
}

LeafIdsRead append_leaf_ids(std::string_view page, std::vector<NodeId>& ids, std::vector<LabelRun>& runs) {
  if (page.size() < 16) return LeafIdsRead::NotInPlace;
  const auto* bytes = reinterpret_cast<const uint8_t*>(page.data());
  const uint32_t n = byte_codec::load_u32_le(bytes + 4);
  constexpr size_t kEntry = 2 + kMembershipKey + 2;
  if (n > (page.size() - 16) / kEntry) return LeafIdsRead::NotInPlace;
  const size_t before = ids.size(), runs_before = runs.size();
  // Order is judged after the whole page's framing, so that a page that
  // does not read in place goes to decode_leaf whatever its order.
  bool ordered = true;
  const uint8_t* at = bytes + 16;
  for (uint32_t i = 0; i < n; ++i, at += kEntry) {
    if (byte_codec::load_u16_le(at) != kMembershipKey || byte_codec::load_u16_le(at + 2 + kMembershipKey) != 0) {
      ids.resize(before);
      runs.resize(runs_before);
      return LeafIdsRead::NotInPlace;
    }
    const uint32_t label = uint32_t{at[2]} << 24 | uint32_t{at[3]} << 16 | uint32_t{at[4]} << 8 | at[5];
    Uuid::Bytes id;
    std::memcpy(id.data(), at + 6, id.size());
    const size_t k = before + i;
    if (runs.empty() || runs.back().label != label) {
      ordered &= runs.empty() || label > runs.back().label;
      runs.push_back(LabelRun{label, k});
    } else if (k > runs.back().first) {
      ordered &= byte_codec::less16(ids[k - 1].bytes().data(), id.data());
    }
    ids.emplace_back(id);
  }
  return ordered ? LeafIdsRead::Read : LeafIdsRead::OutOfOrder;
}

namespace LabelIndexPage {

uint32_t binding_checksum(std::string_view page, uint32_t page_number, const Uuid& binding, uint32_t region_checksum) {
  uint32_t crc = checksum::crc32(bytes_of(page.substr(0, 12)));
  crc = checksum::crc32_update(crc, bytes_of(page.substr(16)));
  crc = checksum::crc32_update(crc, binding.bytes());
  std::string tail;
  paged_le::put_u32(tail, region_checksum);
  paged_le::put_u64(tail, page_number);
  return checksum::crc32_update(crc, bytes_of(tail));
}

StorageResult<void> verify(std::string_view page, uint32_t page_number, const LabelIndexInfo& info) {
  if (page.size() != kPagedPageSize) return std::unexpected(invariant("short label-index page"));
  if (binding_checksum(page, page_number, info.binding, info.region_checksum) != get_u32(page, 12))
    return std::unexpected(invariant("label-index page/footer binding checksum mismatch"));
  return {};
}

StorageResult<std::vector<PagedInternalEntry>> decode(std::string_view page, uint32_t page_number,
                                                      const LabelIndexInfo& info) {
  VELK_TRY(verify(page, page_number, info));
  return PagedIndexPage::decode_internal(page);
}

}  // namespace LabelIndexPage

// ---- build ----

LabelIndexDescriptor LabelIndexBuild::descriptor() const {
  LabelIndexDescriptor d;
  d.path = path;
  d.size_bytes = size_bytes;
  d.label_count = label_count;
  d.posting_count = posting_count;
  d.format = format;
  d.per_label_counts = per_label_counts;
  return d;
}

namespace LabelIndexBuilder {

StorageResult<uint32_t> seal_page_region(SpoolFile& spool, uint64_t region_end, const Uuid& binding) {
  if (region_end < kPagedHeaderSize) return std::unexpected(invariant("label page region is shorter than its header"));
  if (region_end == kPagedHeaderSize || (region_end - kPagedHeaderSize) % kPagedPageSize != 0)
    return std::unexpected(invariant("label page region is not page aligned"));
  const uint64_t pages = (region_end - kPagedHeaderSize) / kPagedPageSize;
  std::string page(kPagedPageSize, '\0');
  auto buf = std::span(reinterpret_cast<uint8_t*>(page.data()), page.size());
  uint32_t region = 0;
  for (uint64_t p = 0; p < pages; ++p) {
    VELK_TRY(spool.read_at(kPagedHeaderSize + p * kPagedPageSize, buf));
    region = checksum::crc32_update(region, buf);
  }
  for (uint64_t p = 0; p < pages; ++p) {
    const uint64_t at = kPagedHeaderSize + p * kPagedPageSize;
    VELK_TRY(spool.read_at(at, buf));
    paged_le::set_u32(page, 12, LabelIndexPage::binding_checksum(page, static_cast<uint32_t>(p), binding, region));
    VELK_TRY(spool.write_at(at, page));
  }
  return region;
}

StorageResult<std::optional<LabelIndexBuild>> build(SecondaryIndexSorter sorter, const StoreHandle& store,
                                                    uint32_t level, const Uuid& table_id) {
  SortedScratchStream stream = VELK_TRY(std::move(sorter).finish());
  auto first = VELK_TRY(stream.next());
  if (!first) return std::optional<LabelIndexBuild>();

  PagedIndexBuilder builder(PagedIndexKind::LabelMembership);
  LabelPostingCounts counts;
  uint64_t total = 0, count = 0;
  std::optional<uint32_t> label;
  std::string key;
  for (std::optional<ScratchRecord> rec = std::move(first); rec; rec = VELK_TRY(stream.next())) {
    if (!rec->key.empty())
      return std::unexpected(invariant("label-index scratch record unexpectedly carries a property key"));
    if (label && *label != rec->ordinal) {
      counts.emplace_back(*label, count);
      count = 0;
    }
    label = rec->ordinal;
    key.clear();
    put_u32_be(key, rec->ordinal);
    key.append(reinterpret_cast<const char*>(rec->id.data()), 16);
    VELK_TRY(builder.push_inline_value(key, {}));
    if (count == UINT64_MAX) return std::unexpected(invariant("per-label posting count exceeds u64"));
    if (total == UINT64_MAX) return std::unexpected(invariant("label posting count exceeds u64"));
    ++count;
    ++total;
  }
  counts.emplace_back(*label, count);
  stream.release();

  PagedIndexSpooled spooled = VELK_TRY(std::move(builder).finish_spooled());
  if (spooled.value_len != 0) return std::unexpected(invariant("label membership index unexpectedly has external values"));
  uint64_t sum = 0;
  for (const auto& [l, c] : counts) {
    if (sum > UINT64_MAX - c) return std::unexpected(invariant("label posting count exceeds u64"));
    sum += c;
  }
  if (sum != spooled.entry_count)
    return std::unexpected(invariant("label membership tree disagrees with per-label posting counts"));

  SpoolFile& spool = spooled.page_spool;
  std::string header_bytes(kPagedHeaderSize, '\0');
  VELK_TRY(spool.read_at(0, std::span(reinterpret_cast<uint8_t*>(header_bytes.data()), header_bytes.size())));
  PagedIndexHeader header = VELK_TRY(PagedIndexHeader::decode(header_bytes, PagedIndexKind::LabelMembership));
  VELK_TRY(PagedIndexHeader::require_integrity_envelope(header.is_v2));
  const uint64_t R = spooled.page_len;
  const uint32_t region = VELK_TRY(seal_page_region(spool, R, table_id));

  LabelIndexFooterV2 footer;
  footer.region_end = R;
  footer.posting_count = sum;
  footer.label_count = counts.size();
  footer.header_checksum = paged_le::get_u32(header_bytes, 44);
  footer.counts_checksum = label_counts_checksum(counts);
  footer.region_checksum = region;
  footer.binding = table_id;
  VELK_TRY(spool.seek(R));
  VELK_TRY(spool.write_all(footer.encode()));
  VELK_TRY(spool.sync());
  VELK_TRY(spool.rewind());
  if (R > UINT64_MAX - kLabelIndexFooterSize) return std::unexpected(invariant("label sidecar size exceeds u64"));

  LabelIndexBuild out;
  const std::string name = fmt::format("{}-{}.labelidx.pidx", table_id.to_string(), "nodes");
  const std::string level_dir = fmt::format("level{}", level);
  out.path = fmt::format("sst/{}/{}", level_dir, name);
  out.object_path = paths::join(store, {"sst", level_dir, name});
  out.size_bytes = R + kLabelIndexFooterSize;
  out.label_count = counts.size();
  out.posting_count = sum;
  out.format = IndexFormat::PagedV1;
  out.per_label_counts = std::move(counts);
  out.object.files.push_back(std::move(spool));
  out.object.length = out.size_bytes;
  return std::optional<LabelIndexBuild>(std::move(out));
}

}  // namespace LabelIndexBuilder

// ---- reads ----

namespace LabelIndexReader {

StorageResult<LabelIndexInfo> read(RangeSource& source, uint64_t object_size,
                                   std::span<const std::pair<uint32_t, uint64_t>> counts, const Uuid& binding) {
  if (object_size < kLabelIndexFooterSize)
    return std::unexpected(invariant("label-index object is shorter than its footer"));
  const ByteRange ranges[] = {{0, kPagedHeaderSize}, {object_size - kLabelIndexFooterSize, object_size}};
  std::vector<Bytes> bufs = VELK_TRY(source.read_ranges(ranges));
  if (bufs.size() != 2 || bufs[0].size() != kPagedHeaderSize || bufs[1].size() != kLabelIndexFooterSize)
    return std::unexpected(invariant("label-index binding ranges are truncated"));
  PagedIndexHeader header = VELK_TRY(PagedIndexHeader::decode(bufs[0].view(), PagedIndexKind::LabelMembership));
  VELK_TRY(PagedIndexHeader::require_integrity_envelope(header.is_v2));
  LabelIndexFooterV2 footer = VELK_TRY(LabelIndexFooterV2::decode(bufs[1].view()));

  uint64_t sum = 0;
  std::optional<uint32_t> prev;
  for (const auto& [label, count] : counts) {
    if (count == 0 || (prev && label <= *prev))
      return std::unexpected(invariant("label-index per-label counts are not strictly ordered/non-zero"));
    if (sum > UINT64_MAX - count) return std::unexpected(invariant("label posting count exceeds u64"));
    sum += count;
    prev = label;
  }
  if (bufs[0].size() < 48) return std::unexpected(invariant("truncated paged-index u32"));
  const uint32_t header_checksum = paged_le::get_u32(bufs[0].view(), 44);
  const bool sized = header.values_offset <= UINT64_MAX - kLabelIndexFooterSize &&
                     header.values_offset + kLabelIndexFooterSize == object_size;
  if (footer.region_end != header.values_offset || !sized || sum != footer.posting_count ||
      footer.posting_count != header.entry_count || footer.label_count != counts.size() ||
      footer.header_checksum != header_checksum || label_counts_checksum(counts) != footer.counts_checksum ||
      footer.binding != binding)
    return std::unexpected(invariant("label-index footer disagrees with header/manifest binding"));

  LabelIndexInfo info;
  info.binding = footer.binding;
  info.entry_count = header.entry_count;
  info.region_end = header.values_offset;
  info.root_page = header.root_page;
  info.page_count = header.page_count;
  info.leaf_page_count = header.leaf_page_count;
  info.region_checksum = footer.region_checksum;
  info.posting_count = footer.posting_count;
  info.label_count = footer.label_count;
  info.bytes_fetched = kPagedHeaderSize + kLabelIndexFooterSize;
  return info;
}

StorageResult<LabelIdChunk> next_ids(RangeSource& source, const LabelIndexInfo& info, uint32_t label,
                                     const std::optional<NodeId>& cursor, uint64_t chunk,
                                     const runtime::QueryContext* ctx) {
  if (chunk == 0) return std::unexpected(StorageError::precondition("label-index id chunk must be at least 1"));
  std::string search;
  put_u32_be(search, label);
  if (cursor) search.append(reinterpret_cast<const char*>(cursor->bytes().data()), 16);
  else search.append(16, '\0');
  const uint64_t want = chunk == UINT64_MAX ? UINT64_MAX : chunk + 1;
  LabelIdChunk out;
  out.ids.reserve(std::min<uint64_t>(want, 4096));

  auto fetch = [&](uint32_t p) -> StorageResult<Bytes> {
    VELK_TRY(check_read_deadline(ctx));
    auto [start, end] = VELK_TRY(PagedIndexPage::byte_range(0, p));
    Bytes page = VELK_TRY(source.read_range(start, end));
    ++out.pages_read;
    out.bytes_read += page.size();
    return page;
  };

  // Descend to the first leaf that can hold the search key.
  uint32_t p = info.root_page;
  Bytes page;
  for (uint64_t depth = 0;; ++depth) {
    if (depth >= info.page_count) return std::unexpected(invariant(kPagedDescentBound));
    if (p >= info.page_count) return std::unexpected(invariant("paged-index child points outside page region"));
    page = VELK_TRY(fetch(p));
    if (page.empty()) return std::unexpected(invariant("short paged-index page"));
    const uint8_t kind = static_cast<uint8_t>(page.view()[0]);
    if (kind == kPagedLeafPage) break;
    if (kind != kPagedInternalPage) return std::unexpected(invariant(fmt::format("invalid paged-index page kind {}", kind)));
    auto entries = VELK_TRY(LabelIndexPage::decode(page.view(), p, info));
    if (entries.empty()) return std::unexpected(invariant("empty paged-index internal page"));
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const PagedInternalEntry& e) { return compare_index_keys(e.key, search) >= 0; });
    p = it == entries.end() ? entries.back().child : it->child;
  }

  // Walk the leaves from there, along their contiguous chain.
  bool first_leaf = true;
  for (;;) {
    if (p >= info.leaf_page_count) return std::unexpected(invariant("label-index leaf link points outside leaf region"));
    VELK_TRY(LabelIndexPage::verify(page.view(), p, info));
    auto entries = VELK_TRY(PagedIndexPage::decode_leaf(page.view(), PagedIndexKind::LabelMembership, true));
    out.leaf_entries_decoded += entries.size();
    size_t i = 0;
    if (first_leaf) {
      auto it = std::partition_point(entries.begin(), entries.end(), [&](const PagedLeafEntry& e) {
        const int c = compare_membership(e.key, search);
        return cursor ? c <= 0 : c < 0;
      });
      i = static_cast<size_t>(it - entries.begin());
      first_leaf = false;
    }
    bool done = false;
    for (; i < entries.size() && !done; ++i) {
      const auto& e = entries[i];
      const auto key = split_membership_key(e.key);
      if (!key) return std::unexpected(invariant("label-index membership key has invalid width"));
      const uint32_t l = key->label;
      if (l < label) continue;
      if (l > label) {
        done = true;
        break;
      }
      if (e.external || !e.inline_value.empty())
        return std::unexpected(invariant("label-index membership entry has a non-empty value"));
      out.ids.push_back(key->node);
      if (out.ids.size() >= want) done = true;
    }
    if (done) break;
    const uint32_t link = paged_le::get_u32(page.view(), 8);
    if (link == kPagedNoLeaf) {
      if (uint64_t{p} + 1 == info.leaf_page_count) break;
      return std::unexpected(invariant("label-index leaf chain ends before the final leaf"));
    }
    if (link != p + 1) return std::unexpected(invariant("label-index leaf chain is not contiguous"));
    p = link;
    page = VELK_TRY(fetch(p));
  }
  if (out.ids.size() >= want) {
    out.ids.pop_back();
    out.continuation = out.ids.back();
  }
  return out;
}

}  // namespace LabelIndexReader

}  // namespace velk
