#pragma once

#include "query/cost/planner_statistics.h"
#include "query/plan/logical_plan.h"

namespace velk::plan::optimize {

// A Filter directly over a CrossProduct whose terms relate the two inputs by
// equality becomes a HashJoin built on the smaller estimated input; any other
// node comes back unchanged.
LogicalPlan plan_hash_join_node(LogicalPlan node, const PlannerStatistics& statistics);
LogicalPlan plan_hash_joins(LogicalPlan plan, const PlannerStatistics& statistics);
// Puts the smaller estimated input of every HashJoin on the left.
LogicalPlan order_hash_join_sides(LogicalPlan plan, const PlannerStatistics& statistics);

}  // namespace velk::plan::optimize
