#pragma once

// Filter terms turned into an explicit, bounded set of candidate node ids
// drawn from the property indexes alone, for searches that cannot apply the
// terms natively.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include "core/node_id.h"
#include "query/exec/query_error.h"
#include "storage/search_lsm/native_filters.h"

namespace velk {
class Snapshot;
namespace runtime {
struct QueryContext;
}
}  // namespace velk

namespace velk::procedure {

inline constexpr uint64_t kDefaultFilterIdCandidateCap = 8192;

// The cap from the text of VELKDB_VECTOR_FILTER_ID_CANDIDATE_CAP: decimal
// digits with an optional leading '+'; anything else (or no text) gives the
// default. 0 turns candidates off.
uint64_t parse_filter_id_candidate_cap(const char* text);

// The ids satisfying every term that the indexes can list within the cap;
// none when no term restricts the search. An empty set means nothing can
// match.
exec::ExecResult<std::optional<std::set<NodeId>>> vector_filter_candidates(
    const Snapshot& snapshot, std::string_view label, std::span<const search_lsm::SearchFilter> terms,
    const runtime::QueryContext* ctx);

}  // namespace velk::procedure
