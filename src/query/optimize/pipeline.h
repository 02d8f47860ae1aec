#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "query/cost/planner_statistics.h"
#include "query/parser/ast.h"
#include "query/plan/logical_plan.h"
#include "query/plan/lower.h"

// The optimiser pipeline: statistics, lowering, the one-off edge-type-count
// rewrite, then rounds of the rewrite passes until the plan stops changing.
namespace velk::plan::optimize {

inline constexpr size_t kMaxRounds = 8;

// VELKDB_WCOJ / VELKDB_FACTORIZE, read afresh on every call.
bool wcoj_enabled();
bool factorize_enabled();

// count(*) (or of the relationship) over one typed hop from an unlabelled,
// unfiltered scan becomes an EdgeTypeCount; walks only Project, TopN, Distinct.
LogicalPlan rewrite_edge_type_count(LogicalPlan plan);

// The two switches a round reads; tests may substitute them.
struct Switches {
  std::function<bool()> wcoj = wcoj_enabled;
  std::function<bool()> factorize = factorize_enabled;
};

// One round: every pass once, in the fixed order. The multiway join rewrite
// runs only when both switches are on; `factorize` is not read when `wcoj`
// is off.
LogicalPlan run_round(LogicalPlan plan, const PlannerStatistics& statistics, const Switches& switches = {});

// Applies `round` to copies until a round changes nothing or kMaxRounds have
// run; `rounds_run` receives the number of rounds.
LogicalPlan run_rounds(LogicalPlan plan, const std::function<LogicalPlan(LogicalPlan)>& round,
                       size_t* rounds_run = nullptr);

// Stages 2 to 4 on statistics already collected.
lower::LowerResult<LogicalPlan> optimize_with_statistics(const ast::Statement& statement,
                                                         const PlannerStatistics& statistics,
                                                         const Switches& switches = {});

// The whole pipeline. `collect_statistics` captures a snapshot, builds the
// statistics and releases it; it runs once, before lowering.
lower::LowerResult<LogicalPlan> optimize_plan(const ast::Statement& statement,
                                              const std::function<PlannerStatistics()>& collect_statistics);

// The aliases of the topmost Project under any TopN / Distinct at the root.
std::optional<std::vector<std::string>> result_column_names(const LogicalPlan& plan);

}  // namespace velk::plan::optimize
