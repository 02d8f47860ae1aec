#include "storage/index/equality_index_reader.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/checksum.h"

namespace velk {

namespace {

StorageError invariant(std::string_view m) { return StorageError::invariant(m); }

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

NodeId node_at(std::string_view bytes, size_t at) {
  return NodeId::from_bytes(std::span<const uint8_t, 16>(reinterpret_cast<const uint8_t*>(bytes.data()) + at, 16));
}

std::vector<NodeId> split_ids(std::string_view bytes) {
  std::vector<NodeId> ids;
  ids.reserve(bytes.size() / 16);
  for (size_t at = 0; at + 16 <= bytes.size(); at += 16) ids.push_back(node_at(bytes, at));
  return ids;
}

}  // namespace

namespace EqualityIndexReader {

StorageResult<EqualityPostings> postings(RangeSource& source, std::span<const std::string> keys,
                                         std::optional<uint64_t> limit, const runtime::QueryContext* ctx,
                                         const PagedIndexHeader* header, const PagedPageStore* pages) {
  std::optional<uint64_t> cap;
  if (limit) cap = *limit >= (uint64_t{1} << 60) ? UINT64_MAX : *limit * 16;
  auto found = VELK_TRY(PagedIndexReader(source, 0, PagedIndexKind::Equality, pages).lookup_batch(keys, cap, ctx, header));
  EqualityPostings out;
  // Each key moves over with its node: no copy of a key per lookup.
  while (!found.values.empty()) {
    auto entry = found.values.extract(found.values.begin());
    if (entry.mapped().size() % 16 != 0)
      return std::unexpected(invariant("equality paged-index posting is not NodeId-aligned"));
    std::vector<NodeId> ids = split_ids(entry.mapped());
    out.postings.emplace_hint(out.postings.end(), std::move(entry.key()), std::move(ids));
  }
  out.stats = found.stats;
  return out;
}

StorageResult<EqualityPostings> postings_by_text(std::optional<uint64_t> limit, RangeSource& source,
                                                 std::span<const std::string> keys, const runtime::QueryContext* ctx,
                                                 const PagedIndexHeader* header, const PagedPageStore* pages) {
  EqualityPostings out = VELK_TRY(postings(source, keys, limit, ctx, header, pages));
  for (const auto& [key, _] : out.postings)
    if (auto bad = utf8_error_text(key)) return std::unexpected(invariant(fmt::format("equality index key utf8: {}", *bad)));
  return out;
}

namespace {

// The leading entries of the index in key order, walking the leaves. By ids:
// stop once `limit` node ids are taken, cutting the last posting. By keys:
// take whole pages of whole postings until at least `limit` keys are taken.
StorageResult<EqualityPostings> read_prefix(RangeSource& source, uint64_t limit, bool by_keys,
                                            const runtime::QueryContext* ctx) {
  auto [header, header_buf] = VELK_TRY(PagedIndexReader(source, 0, PagedIndexKind::Equality).read_header(ctx));
  EqualityPostings out;
  PagedLookupStats& stats = out.stats;
  stats.entry_count = header.entry_count;
  stats.bytes_read = header_buf.size();
  if (limit == 0) return out;

  struct Selected {
    std::string key;
    PagedExternalRef ref;
    uint64_t read_len;
  };
  std::vector<Selected> selected;
  uint64_t taken = 0;
  uint32_t page = 0;
  uint64_t walked = 0;
  auto done = [&] { return by_keys ? selected.size() >= limit : taken >= limit; };
  while (page != kPagedNoLeaf && !done()) {
    if (++walked > header.leaf_page_count) return std::unexpected(invariant(kPagedLeafWalkBound));
    VELK_TRY(check_read_deadline(ctx));
    auto [start, end] = VELK_TRY(PagedIndexPage::byte_range(0, page));
    Bytes buf = VELK_TRY(source.read_range(start, end));
    ++stats.pages_read;
    stats.bytes_read += buf.size();
    if (buf.size() < 12) return std::unexpected(invariant("truncated paged-index u32"));
    const uint32_t next = paged_le::get_u32(buf.view(), 8);
    VELK_TRY(PagedIndexPage::verify(buf.view(), true));
    auto entries = VELK_TRY(PagedIndexPage::decode_leaf(buf.view(), PagedIndexKind::Equality, true));
    stats.leaf_entries_decoded += entries.size();
    for (const auto& e : entries) {
      if (!e.external) return std::unexpected(invariant("equality prefix found inline value"));
      if (e.external->length % 16 != 0) return std::unexpected(invariant("unaligned equality prefix posting"));
      const uint64_t ids = e.external->length / 16;
      const uint64_t take = by_keys ? ids : std::min(limit - taken, ids);
      if (take < ids) stats.external_values_truncated = true;
      stats.external_value_bytes = sat_add(stats.external_value_bytes, e.external->length);
      selected.push_back({std::string(e.key), *e.external, take * 16});
      taken = sat_add(taken, take);
      if (!by_keys && taken >= limit) break;
    }
    page = next;
  }
  if (selected.size() < header.entry_count) stats.external_values_truncated = true;

  std::vector<ByteRange> ranges;
  for (const auto& s : selected)
    if (s.read_len != 0) ranges.push_back(VELK_TRY(external_value_range(header.values_offset, s.ref.offset, s.read_len)));
  VELK_TRY(check_read_deadline(ctx));
  std::vector<Bytes> bufs = VELK_TRY(source.read_ranges(ranges));
  if (bufs.size() != ranges.size())
    return std::unexpected(invariant(
        fmt::format("paged equality range source returned {} values for {} ranges", bufs.size(), ranges.size())));
  for (const auto& b : bufs) stats.bytes_read += b.size();
  size_t next_buf = 0;
  for (auto& s : selected) {
    const std::string_view bytes = s.read_len != 0 ? bufs[next_buf++].view() : std::string_view();
    if (bytes.size() == s.ref.length && s.ref.checksum && checksum::crc32(bytes) != *s.ref.checksum)
      return std::unexpected(invariant("equality prefix external-value checksum mismatch"));
    if (auto bad = utf8_error_text(s.key))
      return std::unexpected(invariant(fmt::format("equality prefix key utf8: {}", *bad)));
    out.postings.emplace(std::move(s.key), split_ids(bytes));
  }
  return out;
}

}  // namespace

StorageResult<EqualityPostings> ordered_prefix(RangeSource& source, uint64_t limit,
                                               const runtime::QueryContext* ctx) {
  return read_prefix(source, limit, false, ctx);
}

StorageResult<EqualityRange> range_postings(RangeSource& source, uint64_t window,
                                            const runtime::QueryContext* ctx) {
  EqualityPostings read = VELK_TRY(read_prefix(source, window, true, ctx));
  EqualityRange out;
  out.entry_count = read.stats.entry_count;
  out.more = read.postings.size() < read.stats.entry_count;
  out.postings = std::move(read.postings);
  return out;
}

}  // namespace EqualityIndexReader

namespace UniquePagedIndexReader {

StorageResult<UniqueLookupResult> lookup(RangeSource& source, std::span<const std::string> keys,
                                         const runtime::QueryContext* ctx, const PagedIndexHeader* header,
                                         const PagedPageStore* pages) {
  auto found = VELK_TRY(
      PagedIndexReader(source, 0, PagedIndexKind::Unique, pages).lookup_batch(keys, std::nullopt, ctx, header));
  UniqueLookupResult out;
  for (auto& [key, value] : found.values) {
    if (value.size() != 16) return std::unexpected(invariant("unique paged-index value is not 16 bytes"));
    if (auto bad = utf8_error_text(key)) return std::unexpected(invariant(fmt::format("unique index key utf8: {}", *bad)));
    out.owners.emplace(key, node_at(value, 0));
  }
  out.stats = found.stats;
  return out;
}

}  // namespace UniquePagedIndexReader

}  // namespace velk
