#pragma once

// The query deadline and row cap as the executor's operators test them.

#include <cstdint>
#include <optional>

#include "query/exec/query_error.h"
#include "query/exec/walker/walker.h"

namespace velk::exec::walker {

// Reaching the deadline is exceeding it.
bool deadline_exceeded(const ExecEnv& env);
std::optional<uint64_t> current_row_cap(const ExecEnv& env);

// Timeout once the deadline has been reached.
ExecResult<void> check_deadline(const ExecEnv& env);
// RowCap when `rows` is above the cap; exactly cap rows pass.
ExecResult<void> check_row_cap(const ExecEnv& env, uint64_t rows);

}  // namespace velk::exec::walker
