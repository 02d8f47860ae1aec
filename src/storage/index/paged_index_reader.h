#pragma once

// Batched exact-match lookups in one paged index: one request for the
// header, one per tree level (each page read once however many keys route
// to it) and one for every external value, so a batch reaching depth d costs
// d + 2 requests. Only V2 objects are read; every page and every value read
// whole is checked against its checksum.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/runtime.h"
#include "storage/index/paged_index_format.h"

namespace velk {

struct PagedLookupStats {
  uint64_t entry_count = 0;
  uint64_t pages_read = 0;
  uint64_t leaf_entries_decoded = 0;
  uint64_t bytes_read = 0;
  uint64_t external_value_bytes = 0;  // stored lengths of found values, saturating
  bool external_values_truncated = false;

  bool operator==(const PagedLookupStats&) const = default;
};

struct PagedLookupResult {
  std::map<std::string, std::string> values;  // every requested key found, once
  PagedLookupStats stats;
};

// A key lookup_sorted found: its place among the keys asked, and its value.
struct PagedSortedHit {
  size_t key = 0;
  std::string value;
};

struct PagedSortedLookup {
  std::vector<PagedSortedHit> hits;  // ascending by key
  PagedLookupStats stats;
};

// A page checked against its checksum and decoded once, with the bytes its
// entries view. Internal pages decode alike for every kind; leaves only for
// `index_kind`.
struct DecodedIndexPage {
  Bytes bytes;
  PagedIndexKind index_kind = PagedIndexKind::Unique;
  bool internal = false;
  // A block of the values region, kept for the external values it holds;
  // never a page of the tree.
  bool values_block = false;
  std::vector<PagedLeafEntry> leaf;
  std::vector<PagedInternalEntry> entries;
  // A leaf's keys (an internal page's, but for its last) all begin with its
  // first `shared_prefix` bytes; `heads` holds each such key's next 8 bytes
  // (big-endian, zero past the key's end), so a search walks one small
  // array before it compares keys.
  size_t shared_prefix = 0;
  std::vector<uint64_t> heads;

  // The leaf entry whose key is `key`, or null.
  const PagedLeafEntry* find_leaf(std::string_view key) const;

  // Rough resident bytes, for a cache's budget.
  uint64_t charge() const;
};

// Where a lookup keeps the pages it decodes, for the next lookup of the same
// object. `start` is the page's first byte in the object. A store hands
// back only pages of the object it was made for.
class PagedPageStore {
 public:
  virtual ~PagedPageStore() = default;
  virtual std::shared_ptr<const DecodedIndexPage> find(uint64_t start) const = 0;
  virtual void keep(uint64_t start, std::shared_ptr<const DecodedIndexPage> page) const = 0;
};

// Set to 1: a lookup's descent searches each page by whole keys, without
// the heads its decoded pages keep.
inline constexpr const char* kPagedPlainSearchVar = "VELKDB_PAGED_PLAIN_SEARCH";

class PagedIndexReader {
 public:
  // `pages`, when given, answers pages decoded before and keeps those this
  // reader decodes; the lookups' results are the same without it.
  PagedIndexReader(RangeSource& source, uint64_t base, PagedIndexKind kind, const PagedPageStore* pages = nullptr)
      : source_(source), base_(base), kind_(kind), pages_(pages) {}

  // Keys in any order, duplicates allowed. `max_external_value_bytes` caps
  // each external value read (a capped value is not checksummed). A passed
  // deadline of `ctx` is a Timeout. A `header` decoded by an earlier
  // read_header of the same object saves the header request.
  StorageResult<PagedLookupResult> lookup_batch(std::span<const std::string> keys,
                                                std::optional<uint64_t> max_external_value_bytes,
                                                const runtime::QueryContext* ctx = nullptr,
                                                const PagedIndexHeader* header = nullptr) const;

  // lookup_batch for keys already ascending and distinct, without copying
  // them or their answers into a map; the same pages and values are read.
  StorageResult<PagedSortedLookup> lookup_sorted(std::span<const std::string_view> keys,
                                                 std::optional<uint64_t> max_external_value_bytes,
                                                 const runtime::QueryContext* ctx = nullptr,
                                                 const PagedIndexHeader* header = nullptr) const;

  // Whether any key starts with `prefix` (every key does for an empty one):
  // one descent to the first key at or after it, then along the leaves
  // while they are empty. Pages come from the store as for lookups.
  StorageResult<bool> has_key_with_prefix(std::string_view prefix, const PagedIndexHeader& header,
                                          const runtime::QueryContext* ctx = nullptr) const;

  // The header at base, decoded for this reader's kind, V2 only.
  StorageResult<std::pair<PagedIndexHeader, Bytes>> read_header(const runtime::QueryContext* ctx) const;

 private:
  struct Found;
  // Batches up to this many keys try the kept pages alone first.
  static constexpr size_t kFewKeys = 4;

  // Checks and decodes one page read from the source.
  StorageResult<DecodedIndexPage> decode_page(Bytes bytes, uint32_t number) const;
  // Page `number`, kept or read, checked and decoded (and kept).
  StorageResult<std::shared_ptr<const DecodedIndexPage>> page_at(uint32_t number, const PagedIndexHeader& header) const;
  // Walks `key` down the pages the store keeps, adding it to `found` when a
  // leaf holds it; false when a page on its way is not kept.
  StorageResult<bool> find_in_kept_pages(std::string_view key, size_t key_index, const PagedIndexHeader& header,
                                         std::vector<Found>& found) const;
  // The external value at `range` from a kept (or now kept) block of the
  // values region starting at `values_start`; none when the value crosses
  // a block's end.
  StorageResult<std::optional<std::string>> value_from_block(uint64_t values_start, ByteRange range) const;
  // The found entries of ascending, distinct `keys`, in the order their
  // pages were visited, external values read.
  StorageResult<std::vector<Found>> lookup_views(std::span<const std::string_view> keys, std::optional<uint64_t> cap,
                                                 const runtime::QueryContext* ctx, const PagedIndexHeader* known,
                                                 PagedLookupStats& stats) const;
  StorageResult<void> read_external_values(std::vector<Found>& found, const PagedIndexHeader& header,
                                           std::optional<uint64_t> cap, const runtime::QueryContext* ctx,
                                           PagedLookupStats& stats) const;

  RangeSource& source_;
  uint64_t base_;
  PagedIndexKind kind_;
  const PagedPageStore* pages_;
};

StorageResult<void> check_read_deadline(const runtime::QueryContext* ctx);

// Descents and leaf walks stop after this many steps: a well-formed tree
// never needs more, a crafted cycle would never end.
inline constexpr std::string_view kPagedDescentBound = "paged-index descent exceeds page count";
inline constexpr std::string_view kPagedLeafWalkBound = "paged-index leaf walk exceeds leaf count";

}  // namespace velk
