#include "query/exec/walker/walker_limits.h"

namespace velk::exec::walker {

bool deadline_exceeded(const ExecEnv& env) { return env.limits && env.limits->deadline_passed(); }

std::optional<uint64_t> current_row_cap(const ExecEnv& env) {
  return env.limits ? env.limits->row_cap : std::nullopt;
}

ExecResult<void> check_deadline(const ExecEnv& env) {
  if (deadline_exceeded(env)) return std::unexpected(ExecError::timeout());
  return {};
}

ExecResult<void> check_row_cap(const ExecEnv& env, uint64_t rows) {
  if (auto cap = current_row_cap(env); cap && rows > *cap) return std::unexpected(ExecError::row_cap(*cap));
  return {};
}

}  // namespace velk::exec::walker
