#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "storage/search/version_table.h"
#include "storage/store/range_source.h"

namespace velk::search_delta {

// Pages of one table, decoded and checked once, for a table that stays open
// across searches (the cache set holds it).
struct DecodedVersionPages {
  explicit DecodedVersionPages(size_t pages) : pages(pages) {}
  std::mutex mu;
  std::vector<std::shared_ptr<const std::vector<SearchVersionRecord>>> pages;
};

// An opened version table: header and directory in memory, pages fetched on
// demand. Immutable; lookups may run on it concurrently when the source allows.
struct SearchVersionTable {
  std::shared_ptr<RangeSource> source;
  SearchVersionTableRef reference;
  SearchVersionHeader header;
  std::vector<SearchVersionDirectoryEntry> directory;
  // Null for a table opened for one search: its pages are read every time.
  std::shared_ptr<DecodedVersionPages> decoded;

  // A copy whose pages, once read, stay decoded with it and its copies.
  SearchVersionTable keeping_pages() const;
  // The heap all pages take once decoded.
  uint64_t decoded_estimate() const;
};

// Reads and checks the header (against the footer's reference) and the directory.
StorageResult<SearchVersionTable> read_version_header(std::shared_ptr<RangeSource> source,
                                                      const SearchVersionTableRef& reference);

// The records of one page, in NodeId order.
StorageResult<std::vector<SearchVersionRecord>> read_version_page(const SearchVersionTable& table, size_t page);

// One slot per requested id, in request order. Only pages that may hold a
// requested id are read, at most 64 per range request.
StorageResult<std::vector<std::optional<SearchVersionRecord>>> read_version_pages(const SearchVersionTable& table,
                                                                                  std::span<const NodeId> ids);

// Verifies every page and the records' digest against the header.
StorageResult<void> scrub_version_pages(const SearchVersionTable& table);

}  // namespace velk::search_delta
