#pragma once

#include "query/plan/analyses.h"
#include "query/plan/logical_plan.h"

namespace velk::plan::decorrelation {

// False when the plan holds an operator whose per-row semantics a semi-join
// cannot reproduce (aggregation, ordering, joins, nested applies, writes).
bool is_decorrelatable(const LogicalPlan& plan);

// Turns a SemiApply correlated on one labelled node variable into a
// HashSemiJoin on that node's id; everything else is left unchanged.
LogicalPlan decorrelate(LogicalPlan plan);

}  // namespace velk::plan::decorrelation
