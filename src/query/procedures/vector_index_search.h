#pragma once

// The index side of a nearest-neighbour search: picks the vector index that
// matches the request, searches it in over-fetching passes with the
// unflushed memtable laid over its hits, and either answers with the full
// result or declines so that the caller scores exactly.

#include <optional>
#include <vector>

#include "query/procedures/vector_query.h"

namespace velk::procedure {

// The rows (an answer), nothing (a decline) or an error. `query` holds the
// request's query vector as components, when it has one.
exec::ExecResult<std::optional<std::vector<exec::Row>>> vector_index_search(const VectorQueryRequest& request);

}  // namespace velk::procedure
