#include "storage/search/version_reader.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "core/byte_codec.h"
#include "core/checksum.h"
#include "core/profile.h"
#include "storage/search/segment_footer.h"

namespace velk::search_delta {

namespace {

constexpr size_t kLookupBatchPages = 64;
constexpr size_t kScrubBatchPages = 32;

StorageError inv(std::string_view m) { return StorageError::invariant(m); }

StorageError wrong_length(std::string_view what, size_t got, uint64_t want) {
  return inv(fmt::format("search version {} range returned {} bytes, expected {}", what, got, want));
}

std::span<const uint8_t> as_span(const Bytes& b) {
  return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
}

StorageResult<ByteRange> page_range(const SearchVersionTable& t, size_t page) {
  return page_byte_range(t.reference.offset, t.reference.length, t.directory[page]);
}

StorageResult<std::vector<SearchVersionRecord>> decode_fetched_page(const Bytes& bytes, const ByteRange& r,
                                                                    const SearchVersionDirectoryEntry& entry) {
  if (bytes.size() != r.end - r.start) return std::unexpected(wrong_length("page", bytes.size(), r.end - r.start));
  return decode_page(as_span(bytes), entry);
}

}  // namespace

StorageResult<SearchVersionTable> read_version_header(std::shared_ptr<RangeSource> source,
                                                      const SearchVersionTableRef& reference) {
  profile::record(search::kFooterDecodeCounter, 0);
  VELK_TRY(check_table_reference(reference));
  uint64_t header_end = 0;
  if (__builtin_add_overflow(reference.offset, kHeaderLen, &header_end)) {
    return std::unexpected(inv("search version header range overflows"));
  }
  auto header_bytes = VELK_TRY(source->read_range(reference.offset, header_end));
  if (header_bytes.size() != kHeaderLen) return std::unexpected(wrong_length("header", header_bytes.size(), kHeaderLen));
  auto header = VELK_TRY(SearchVersionHeader::decode(as_span(header_bytes)));
  auto derived = VELK_TRY(header.reference_at(reference.offset));
  if (derived != reference) return std::unexpected(inv("search version header disagrees with its outer footer reference"));

  uint64_t dir_start = 0;
  uint64_t dir_end = 0;
  uint64_t table_end = 0;
  if (__builtin_add_overflow(reference.offset, header.directory_offset, &dir_start)) {
    return std::unexpected(inv("search version directory start overflows"));
  }
  if (__builtin_add_overflow(dir_start, header.directory_len, &dir_end)) {
    return std::unexpected(inv("search version directory end overflows"));
  }
  if (__builtin_add_overflow(reference.offset, reference.length, &table_end)) {
    return std::unexpected(inv("search version table end overflows"));
  }
  if (table_end != dir_end) return std::unexpected(inv("search version directory does not end at table boundary"));
  auto dir_bytes = VELK_TRY(source->read_range(dir_start, dir_end));
  if (dir_bytes.size() != header.directory_len) {
    return std::unexpected(wrong_length("directory", dir_bytes.size(), header.directory_len));
  }
  if (checksum::xxh3_64_nonzero(as_span(dir_bytes)) != header.directory_xxh3) {
    return std::unexpected(inv("search version directory checksum mismatch"));
  }
  auto directory = VELK_TRY(decode_directory(as_span(dir_bytes), header));
  return SearchVersionTable{std::move(source), reference, header, std::move(directory)};
}

SearchVersionTable SearchVersionTable::keeping_pages() const {
  SearchVersionTable out = *this;
  out.decoded = std::make_shared<DecodedVersionPages>(directory.size());
  return out;
}

uint64_t SearchVersionTable::decoded_estimate() const {
  uint64_t bytes = 0;
  for (const auto& e : directory) {
    bytes = byte_codec::saturating_add(bytes, 64 + uint64_t{e.record_count} * sizeof(SearchVersionRecord));
  }
  return bytes;
}

StorageResult<std::vector<SearchVersionRecord>> read_version_page(const SearchVersionTable& t, size_t page) {
  if (page >= t.directory.size()) {
    return std::unexpected(StorageError::precondition(
        fmt::format("search version page {} is outside page count {}", page, t.directory.size())));
  }
  auto r = VELK_TRY(page_range(t, page));
  auto bytes = VELK_TRY(t.source->read_range(r.start, r.end));
  return decode_fetched_page(bytes, r, t.directory[page]);
}

StorageResult<std::vector<std::optional<SearchVersionRecord>>> read_version_pages(const SearchVersionTable& t,
                                                                                  std::span<const NodeId> ids) {
  using Page = std::shared_ptr<const std::vector<SearchVersionRecord>>;
  std::vector<std::optional<SearchVersionRecord>> out(ids.size());
  auto take = [&](const std::vector<SearchVersionRecord>& records, const std::vector<size_t>& positions) {
    for (size_t pos : positions) {
      auto hit = std::lower_bound(records.begin(), records.end(), ids[pos],
                                  [](const SearchVersionRecord& r, const NodeId& id) { return r.node_id < id; });
      if (hit != records.end() && hit->node_id == ids[pos]) out[pos] = *hit;
    }
  };
  // page -> request positions, pages ascending, positions in request order
  std::map<size_t, std::vector<size_t>> groups;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (auto page = locate_page(t.directory, ids[i])) groups[*page].push_back(i);
  }
  if (t.decoded) {
    // Pages already decoded answer from memory; only the others are read.
    std::vector<std::pair<size_t, Page>> held;
    {
      std::lock_guard lock(t.decoded->mu);
      for (const auto& [page, positions] : groups) {
        if (Page p = t.decoded->pages[page]) held.emplace_back(page, std::move(p));
      }
    }
    for (auto& [page, records] : held) {
      take(*records, groups[page]);
      groups.erase(page);
    }
  }
  auto it = groups.begin();
  while (it != groups.end()) {
    std::vector<decltype(it)> batch;
    std::vector<ByteRange> ranges;
    for (; it != groups.end() && batch.size() < kLookupBatchPages; ++it) {
      ranges.push_back(VELK_TRY(page_range(t, it->first)));
      batch.push_back(it);
    }
    auto buffers = VELK_TRY(t.source->read_ranges(ranges));
    if (buffers.size() != ranges.size()) {
      return std::unexpected(inv("search version range source returned the wrong page count"));
    }
    for (size_t b = 0; b < batch.size(); ++b) {
      profile::record(search::kVersionPageReadCounter, 0);
      auto records = VELK_TRY(decode_fetched_page(buffers[b], ranges[b], t.directory[batch[b]->first]));
      take(records, batch[b]->second);
      if (t.decoded) {
        auto kept = std::make_shared<const std::vector<SearchVersionRecord>>(std::move(records));
        std::lock_guard lock(t.decoded->mu);
        if (!t.decoded->pages[batch[b]->first]) t.decoded->pages[batch[b]->first] = std::move(kept);
      }
    }
  }
  return out;
}

StorageResult<void> scrub_version_pages(const SearchVersionTable& t) {
  checksum::Xxh3Hasher digest;
  for (size_t first = 0; first < t.directory.size(); first += kScrubBatchPages) {
    const size_t last = std::min(t.directory.size(), first + kScrubBatchPages);
    std::vector<ByteRange> ranges;
    for (size_t p = first; p < last; ++p) ranges.push_back(VELK_TRY(page_range(t, p)));
    auto buffers = VELK_TRY(t.source->read_ranges(ranges));
    if (buffers.size() != ranges.size()) {
      return std::unexpected(inv("search version range source returned the wrong scrub page count"));
    }
    for (size_t b = 0; b < buffers.size(); ++b) {
      VELK_TRY(decode_fetched_page(buffers[b], ranges[b], t.directory[first + b]));
      digest.update(buffers[b].view());
    }
  }
  if (checksum::nonzero_digest(digest.digest()) != t.header.semantic_digest) {
    return std::unexpected(inv("search version semantic content checksum mismatch"));
  }
  return {};
}

}  // namespace velk::search_delta
