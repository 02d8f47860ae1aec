#pragma once

#include "query/plan/logical_plan.h"

namespace velk::plan::normalize {

// Drops `true` filters and label tests the Expand below guarantees, and
// merges stacked filters into one conjunction (lower terms first).
LogicalPlan normalize_filters(LogicalPlan plan);

}  // namespace velk::plan::normalize
