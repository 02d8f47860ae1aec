#include "storage/search/vector/vector_v6_reader.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/checksum.h"
#include "core/profile.h"
#include "storage/search/segment_footer.h"
#include "storage/search/vector/distance_kernels.h"
#include "storage/search/vector/vector_v6_blocks.h"

namespace velk::vector_v6 {

namespace {

StorageError inv(std::string_view message) { return StorageError::invariant(message); }

std::span<const uint8_t> as_span(const Bytes& b) {
  return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
}

bool limits_ok(const search::SearchBlockRef& b) {
  return b.stored_len >= 1 && b.stored_len <= kMaxBlockLen && b.raw_len >= 1 && b.raw_len <= kMaxBlockLen &&
         b.xxh3 != 0;
}

// Moves the running position over one block.
StorageResult<void> check_block_entry(const search::SearchBlockRef& b, uint64_t& position, uint64_t footer_start) {
  uint64_t end = 0;
  if (__builtin_add_overflow(b.offset, uint64_t{b.stored_len}, &end)) {
    return std::unexpected(inv("vector v6 block range overflows"));
  }
  if (!limits_ok(b)) return std::unexpected(inv("vector v6 block directory contains invalid limits"));
  if (b.offset != position || end > footer_start) {
    return std::unexpected(inv("vector v6 block directory contains an invalid range"));
  }
  position = end;
  return {};
}

StorageResult<void> check_property(const search::FilterPropertyEntry& p, uint64_t rows) {
  bool ok = !p.name.empty() && p.document_count == rows;
  for (size_t i = 1; ok && i < p.values.size(); ++i) ok = NativeFilterValue::less(p.values[i - 1].value, p.values[i].value);
  if (!ok) return std::unexpected(inv("vector v6 filter directory is inconsistent"));
  for (const auto& v : p.values) {
    if (v.cardinality < 1 || v.cardinality > rows) {
      return std::unexpected(inv("vector v6 filter cardinality is inconsistent"));
    }
    if (v.encoding == search::FilterPostingEncoding::Dense) {
      if (v.block.raw_len != dense_posting_len(rows)) {
        return std::unexpected(inv("vector v6 dense filter length is inconsistent"));
      }
    } else if (v.block.raw_len < 1 || v.block.raw_len > (v.cardinality > UINT64_MAX / 10 ? UINT64_MAX : 10 * v.cardinality)) {
      return std::unexpected(inv("vector v6 sparse filter length is inconsistent"));
    }
    if (!limits_ok(v.block)) return std::unexpected(inv("vector v6 block directory contains invalid limits"));
  }
  return {};
}

}  // namespace

StorageResult<void> check_directories(const Footer& f, uint64_t footer_start, uint64_t live_payload_count) {
  const auto& vt = f.binding.version_table;
  uint64_t position = 0;
  if (__builtin_add_overflow(vt.offset, vt.length, &position)) {
    return std::unexpected(inv("vector v6 version range overflows"));
  }
  uint64_t rows = 0;
  for (size_t i = 0; i < f.pages.size(); ++i) {
    const VectorPageRef& p = f.pages[i];
    bool ok = p.rows >= 1 && p.first_ordinal == rows && p.first_node_id <= p.last_node_id && p.min_lsn >= 1 &&
              p.min_lsn <= p.max_lsn && (i == 0 || p.first_node_id > f.pages[i - 1].last_node_id);
    if (!ok) return std::unexpected(inv("vector v6 page directory is inconsistent"));
    if (__builtin_add_overflow(rows, uint64_t{p.rows}, &rows)) {
      return std::unexpected(inv("vector v6 page ordinals overflow"));
    }
    VELK_TRY(check_block_entry(p.block, position, footer_start));
  }
  if (rows != live_payload_count) return std::unexpected(inv("vector v6 page directory live count is inconsistent"));
  for (size_t i = 0; i < f.filters.size(); ++i) {
    const auto& e = f.filters[i];
    // std::string compares bytewise with a proper prefix first.
    if (e.name.empty() || (i > 0 && !(f.filters[i - 1].name < e.name))) {
      return std::unexpected(inv("vector v6 filter directory is not strictly sorted"));
    }
    VELK_TRY(check_property(e, rows));
    for (const auto& v : e.values) VELK_TRY(check_block_entry(v.block, position, footer_start));
  }
  if (position != footer_start) return std::unexpected(inv("vector v6 payload blocks do not end at footer"));
  return {};
}

StorageResult<void> decode_footer(const Footer& f, uint64_t footer_start, const search::SearchSegmentLineage& lineage,
                                  const SearchSegmentRef& manifest, const VectorIndexDescriptor& descriptor) {
  if (f.version != 1 || f.dimension != descriptor.dim || f.metric != static_cast<uint32_t>(descriptor.metric) ||
      lineage.index_name != descriptor.name) {
    return std::unexpected(inv("vector v6 footer configuration is unsupported"));
  }
  VELK_TRY(f.binding.check_lineage(lineage, manifest));
  if (f.binding.version_table.offset != kMagic.size()) {
    return std::unexpected(inv("vector v6 version table does not immediately follow magic"));
  }
  const uint64_t digest =
      VELK_TRY(content_digest(f.binding.version_table, f.dimension, f.metric, f.live_delta, f.pages, f.filters));
  bool agrees = digest == manifest.content_xxh3 && f.filters.size() == manifest.complete_filter_properties.size();
  for (size_t i = 0; agrees && i < f.filters.size(); ++i) {
    agrees = f.filters[i].name == manifest.complete_filter_properties[i];
  }
  const auto* stats = std::get_if<SearchSegmentStats::Vector>(&manifest.stats.value);
  const auto* delta = stats ? std::get_if<SearchStatCount::Delta>(&stats->live_count.value) : nullptr;
  if (!agrees || !delta || delta->value != f.live_delta) {
    return std::unexpected(inv("vector v6 footer disagrees with segment statistics/content"));
  }
  return check_directories(f, footer_start, manifest.live_payload_count);
}

StorageResult<OpenedSegment> open(uint64_t size, RangeSource& source,
                                  const search::SearchSegmentLineage& lineage, const SearchSegmentRef& manifest,
                                  const VectorIndexDescriptor& descriptor) {
  profile::record(search::kFooterDecodeCounter, 0);
  if (size < kMinObjectLen) return std::unexpected(inv("vector v6 body is too short"));
  auto probes = VELK_TRY(source.read_ranges(std::vector<ByteRange>{{0, kMagic.size()}, {size - kTrailerLen, size}}));
  if (probes.size() != 2 || probes[0].size() != kMagic.size() || probes[1].size() != kTrailerLen ||
      probes[0].view() != kMagic) {
    return std::unexpected(inv("vector v6 magic/trailer range probes are malformed"));
  }
  auto [footer_len, footer_crc] = VELK_TRY(decode_trailer(as_span(probes[1])));
  if (footer_len == 0 || footer_len > kMaxFooterLen) return std::unexpected(inv("vector v6 footer length is invalid"));
  if (footer_len > size - kTrailerLen) return std::unexpected(inv("vector v6 footer starts before object"));
  const uint64_t footer_start = size - kTrailerLen - footer_len;
  Bytes footer_bytes = VELK_TRY(source.read_range(footer_start, size - kTrailerLen));
  if (footer_bytes.size() != footer_len) {
    return std::unexpected(inv(
        fmt::format("vector v6 {} range returned {} bytes, expected {}", "footer", footer_bytes.size(), footer_len)));
  }
  if (checksum::crc32(as_span(footer_bytes)) != footer_crc) {
    return std::unexpected(inv("vector v6 footer checksum mismatch"));
  }
  Footer footer = VELK_TRY(decode_footer_bytes(as_span(footer_bytes)));
  VELK_TRY(decode_footer(footer, footer_start, lineage, manifest, descriptor));
  return OpenedSegment{std::move(footer), footer_start};
}

namespace {

StorageResult<std::vector<uint8_t>> read_block(RangeSource& source, const search::SearchBlockRef& b,
                                               std::string_view label) {
  uint64_t end = 0;
  if (__builtin_add_overflow(b.offset, uint64_t{b.stored_len}, &end)) {
    return std::unexpected(inv("vector v6 block range overflows"));
  }
  Bytes stored = VELK_TRY(source.read_range(b.offset, end));
  return fetch_block(as_span(stored), b, label);
}

uint64_t row_count(const Footer& f) {
  uint64_t rows = 0;
  for (const auto& p : f.pages) rows += p.rows;  // the directory check bounded the sum
  return rows;
}

}  // namespace

StorageResult<std::vector<VectorRow>> read_page(RangeSource& source, const Footer& footer, size_t page) {
  const VectorPageRef& ref = footer.pages.at(page);
  const auto raw = VELK_TRY(read_block(source, ref.block, "vector page"));
  return decode_page(raw, ref, footer.dimension);
}

float score_row(uint32_t metric, std::span<const float> stored, std::span<const float> query) {
  return static_cast<float>(vector_metric_score(metric, stored, query));
}

StorageResult<std::optional<FilterRowSet>> query_filter_rows(RangeSource& source, const Footer& footer,
                                                             std::span<const FilterClause> clauses) {
  const uint64_t rows = row_count(footer);
  std::optional<FilterRowSet> result;
  for (const auto& clause : clauses) {
    auto entry = std::find_if(footer.filters.begin(), footer.filters.end(),
                              [&](const search::FilterPropertyEntry& e) { return e.name == clause.property; });
    if (entry == footer.filters.end()) continue;
    FilterRowSet matched;
    for (const auto& value : clause.values) {
      auto it = std::lower_bound(
          entry->values.begin(), entry->values.end(), value,
          [](const search::FilterValueRef& v, const NativeFilterValue& x) { return NativeFilterValue::less(v.value, x); });
      if (it == entry->values.end() || !(it->value == value)) continue;
      const auto raw = VELK_TRY(read_block(source, it->block, "filter posting block"));
      const auto posting =
          VELK_TRY(decode_filter_posting(raw, rows, it->cardinality, it->encoding == search::FilterPostingEncoding::Dense));
      matched = VELK_TRY(union_filter_row_sets(matched, posting, rows));
    }
    result = result ? VELK_TRY(intersect_filter_bitmaps(*result, matched, rows)) : std::move(matched);
  }
  return result;
}

}  // namespace velk::vector_v6
