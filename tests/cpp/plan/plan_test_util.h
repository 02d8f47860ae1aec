#pragma once

#include <string>

#include "query/parser/parser.h"
#include "query/plan/lower.h"

namespace velk::plan::testing {

// Lowers a statement; the plan's debug text, or "{kind}: {message} at [s..e)".
inline std::string lower_text(std::string_view text) {
  auto stmt = parser::parse_text(text);
  if (!stmt) return "parse error: " + stmt.error().message;
  auto plan = lower::lower_union(*stmt, true);
  if (!plan) return plan.error().to_string();
  return plan->debug();
}

inline lower::LowerResult<LogicalPlan> lower_plan(std::string_view text) {
  auto stmt = parser::parse_text(text);
  if (!stmt) return std::unexpected(exec::LowerError{"parse error", {}, exec::LowerErrorKind::InvalidPattern});
  return lower::lower_union(*stmt, true);
}

}  // namespace velk::plan::testing
