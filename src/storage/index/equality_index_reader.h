#pragma once

// Reads of equality indexes (key -> posting: 16-byte node ids back to back,
// stored after the pages) and unique indexes (key -> one inline 16-byte node
// id). The batch reads go through `PagedIndexReader::lookup_batch`; the
// ordered prefix walks the leaves itself. V2 objects only; an Invariant
// error means the index cannot serve the read and the caller reads the node
// tables instead.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/text.h"
#include "core/node_id.h"
#include "core/runtime/runtime.h"
#include "storage/index/paged_index_reader.h"

namespace velk {

struct EqualityPostings {
  std::map<std::string, std::vector<NodeId>> postings;
  PagedLookupStats stats;
};

// The first keys of an equality index with their whole postings.
struct EqualityRange {
  std::map<std::string, std::vector<NodeId>> postings;
  uint64_t entry_count = 0;  // as the header records it
  bool more = false;         // keys remain beyond those read
};

struct UniqueLookupResult {
  std::map<std::string, NodeId> owners;
  PagedLookupStats stats;
};

namespace EqualityIndexReader {

// At most `limit` node ids per key when a limit is given. `header`, when
// given, is the object's header as read before (no header request); `pages`
// keeps decoded pages between lookups.
StorageResult<EqualityPostings> postings(RangeSource& source, std::span<const std::string> keys,
                                         std::optional<uint64_t> limit, const runtime::QueryContext* ctx = nullptr,
                                         const PagedIndexHeader* header = nullptr,
                                         const PagedPageStore* pages = nullptr);
// The same for keys that are texts; every key found must be valid UTF-8.
StorageResult<EqualityPostings> postings_by_text(std::optional<uint64_t> limit, RangeSource& source,
                                                 std::span<const std::string> keys,
                                                 const runtime::QueryContext* ctx = nullptr,
                                                 const PagedIndexHeader* header = nullptr,
                                                 const PagedPageStore* pages = nullptr);
// The first `limit` node ids of the index in key order, walking the leaves;
// the last entry taken may be cut.
StorageResult<EqualityPostings> ordered_prefix(RangeSource& source, uint64_t limit,
                                               const runtime::QueryContext* ctx = nullptr);
// Whole leaf pages in key order until at least `window` keys are read, with
// the complete posting of every key read.
StorageResult<EqualityRange> range_postings(RangeSource& source, uint64_t window,
                                            const runtime::QueryContext* ctx = nullptr);

}  // namespace EqualityIndexReader

namespace UniquePagedIndexReader {

StorageResult<UniqueLookupResult> lookup(RangeSource& source, std::span<const std::string> keys,
                                         const runtime::QueryContext* ctx = nullptr,
                                         const PagedIndexHeader* header = nullptr,
                                         const PagedPageStore* pages = nullptr);

}  // namespace UniquePagedIndexReader



}  // namespace velk
