#pragma once

// One pass of a vector search over an index still held as a single legacy
// object (a vector graph or a vector v5 object) rather than Search-LSM
// segments. Each search reports whether its hits are every vector that
// could qualify (complete) and whether a larger fetch could add any
// (exhausted); nothing trustworthy to read is a decline.

#include <cstdint>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "query/procedures/search_args.h"
#include "storage/storage_error.h"

namespace velk {
class Snapshot;
namespace runtime {
struct QueryContext;
}
}  // namespace velk

namespace velk::procedure {

struct IndexPass {
  enum class Kind : uint8_t {
    Hits,
    Decline,
    // The object cannot apply the filter terms itself.
    FiltersNotNative,
  };
  Kind kind = Kind::Decline;
  std::vector<std::pair<NodeId, float>> hits;
  bool complete = false;
  bool exhausted = false;
};

struct LegacySearchInput {
  const Snapshot* snapshot = nullptr;
  std::string_view index_name;
  std::span<const float> query;
  uint8_t metric = 0;
  uint64_t fetch = 0;
  uint64_t ef = 0;
  const runtime::QueryContext* ctx = nullptr;
};

// With the filter terms applied by the object.
StorageResult<IndexPass> legacy_filtered_search(const LegacySearchInput& in, std::span<const SearchFilterTerm> terms);
// Only hits among `candidates`; only a vector graph can do this.
StorageResult<IndexPass> legacy_candidate_search(const LegacySearchInput& in, const std::set<NodeId>& candidates);
// Without filters.
StorageResult<IndexPass> legacy_plain_search(const LegacySearchInput& in);

// What one object searched without filters gave back.
struct LegacyObjectHits {
  std::vector<std::pair<NodeId, float>> hits;
  uint64_t point_count = 0;
};

// The objects' hits merged per node (the better score wins), best first,
// cut to `fetch`. Complete only when every object returned all its points
// and nothing was cut: judging by the last object alone would pass a short
// answer as whole.
IndexPass merge_legacy_objects(std::span<const LegacyObjectHits> objects, uint8_t metric, uint64_t fetch);

}  // namespace velk::procedure
