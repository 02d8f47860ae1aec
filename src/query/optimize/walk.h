#pragma once

#include <utility>

#include "query/plan/logical_plan.h"

// The child-rewriting step shared by the rewrite passes.
namespace velk::plan::optimize {

// Which nested plans a pass enters besides the ordinary inputs.
struct Enter {
  bool subqueries = false;    // the subplan of SemiApply, Apply and PatternList
  bool foreach_body = false;  // the body of Foreach
};

inline bool is_subquery_holder(const LogicalPlan& p) {
  return p.as<SemiApply>() || p.as<Apply>() || p.as<PatternList>();
}

// Replaces each entered child c by f(std::move(c)), first child first.
template <class F>
void rewrite_children(LogicalPlan& plan, F&& f, Enter enter = {}) {
  auto kids = plan.children_mut();
  for (size_t i = 0; i < kids.size(); ++i) {
    if (i == 1) {
      if (plan.as<Foreach>() && !enter.foreach_body) continue;
      if (is_subquery_holder(plan) && !enter.subqueries) continue;
    }
    LogicalPlan child = std::move(*kids[i]);
    *kids[i] = f(std::move(child));
  }
}

}  // namespace velk::plan::optimize
