#pragma once

// How much a search procedure may do when the statement runs on the
// caller's thread (ExecContext::bounded_only), where an interrupt waits for
// it. Within these bounds a call costs at most a few milliseconds; past any
// of them, or on a road that reads every node of a label, the procedure
// refuses before it starts the work and the statement is run again on the
// statement thread. Results never depend on which thread answers.

#include <cstdint>

#include "query/exec/query_error.h"

namespace velk::procedure {

// Unflushed entries, nodes and edges together: the memtable is read whole
// by the exact part of every search.
inline constexpr uint64_t kBoundedMemtableEntries = 1024;
// Rows asked of a search or one leg of a hybrid search, and the ef.
inline constexpr uint64_t kBoundedResults = 1024;
inline constexpr uint64_t kBoundedEf = 4096;
// Vectors of delta segments, each scored exactly.
inline constexpr uint64_t kBoundedDeltaVectors = 32768;

// Fails with the refusal when the caller asks for bounded work and the work
// ahead is not within the bounds.
inline exec::ExecResult<void> require_bounded(bool bounded_only, bool within) {
  if (bounded_only && !within) return std::unexpected(exec::ExecError::unbounded());
  return {};
}

}  // namespace velk::procedure
