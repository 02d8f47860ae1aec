#pragma once

#include <optional>
#include <string>
#include <vector>

#include "query/plan/logical_plan.h"

namespace velk::plan::optimize {

// Moves every filter term down towards the operator that binds its
// variables; simple comparisons reaching a scan become scan predicates.
LogicalPlan push_down_filters(LogicalPlan plan, std::vector<Expr> pending);

// The scan predicate a term stands for, when it is one over `variable`.
std::optional<Predicate> term_to_predicate(const Expr& term, const std::string& variable);

}  // namespace velk::plan::optimize
