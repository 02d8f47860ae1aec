#pragma once

#include "query/plan/logical_plan.h"

namespace velk::plan::multiway_join {

// Replaces a chain of simple expansions over a labelled scan whose
// relationships form a cycle by one MultiwayJoin leaf. Correlated subplans
// and Foreach bodies are never entered.
LogicalPlan rewrite_multiway_joins(LogicalPlan plan);

}  // namespace velk::plan::multiway_join
