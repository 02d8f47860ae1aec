#pragma once

#include "query/cost/planner_statistics.h"
#include "query/plan/logical_plan.h"

namespace velk::plan::optimize {

// Turns scan(a) -> expand -> filter on b.key = value around, so that b is
// looked up by index and the relationship is followed back to a.
LogicalPlan reverse_expand_from_lookup(LogicalPlan plan, const PlannerStatistics& statistics);

}  // namespace velk::plan::optimize
