#include "query/optimize/pipeline.h"

#include "core/env.h"
#include "query/optimize/decorrelation.h"
#include "query/optimize/filter_pushdown.h"
#include "query/optimize/hash_join.h"
#include "query/optimize/multiway_join.h"
#include "query/optimize/normalize.h"
#include "query/optimize/projection_pushdown.h"
#include "query/optimize/reverse_expand.h"
#include "query/optimize/unique_lookup.h"
#include "query/optimize/vector_search.h"

namespace velk::plan::optimize {

namespace {

std::optional<LogicalPlan> edge_count_of(const Aggregate& a) {
  if (!a.group_keys.empty() || a.aggregates.size() != 1) return std::nullopt;
  const auto* count = std::get_if<AggregateCall::Count>(&a.aggregates[0].call.kind);
  const auto* e = a.input->as<Expand>();
  if (!count || !e) return std::nullopt;
  if (e->optional || e->to_bound || e->path_variable || e->var_length || e->shortest != kNotShortest ||
      !e->to_labels.empty() || e->direction == kEither || !e->edge_types || e->edge_types->empty()) {
    return std::nullopt;
  }
  if (count->expr) {
    const auto* v = count->expr->as<ast::Variable>();
    if (!v || !e->rel_variable || v->ident.name != *e->rel_variable) return std::nullopt;
  }
  const auto* s = e->input->as<NodeScan>();
  if (!s || s->label || !s->predicates.empty() || s->variable != e->from) return std::nullopt;
  return LogicalPlan(EdgeTypeCount{*e->edge_types, a.aggregates[0].alias});
}

}  // namespace

bool wcoj_enabled() { return env::switch_on("VELKDB_WCOJ"); }
bool factorize_enabled() { return env::switch_on("VELKDB_FACTORIZE"); }

LogicalPlan rewrite_edge_type_count(LogicalPlan plan) {
  if (auto* p = plan.as<Project>()) {
    *p->input = rewrite_edge_type_count(std::move(*p->input));
  } else if (auto* t = plan.as<TopN>()) {
    *t->input = rewrite_edge_type_count(std::move(*t->input));
  } else if (auto* d = plan.as<Distinct>()) {
    *d->input = rewrite_edge_type_count(std::move(*d->input));
  } else if (const auto* a = plan.as<Aggregate>()) {
    if (auto r = edge_count_of(*a)) return std::move(*r);
  }
  return plan;
}

LogicalPlan run_round(LogicalPlan plan, const PlannerStatistics& statistics, const Switches& switches) {
  plan = unique_lookup::rewrite_unique_lookups(std::move(plan), statistics);
  plan = reverse_expand_from_lookup(std::move(plan), statistics);
  plan = rewrite_vector_searches(std::move(plan), statistics);
  plan = rewrite_vector_search_node(std::move(plan), statistics.vector_indexes);
  plan = push_down_filters(std::move(plan), {});
  plan = normalize::normalize_filters(std::move(plan));
  plan = plan_hash_joins(std::move(plan), statistics);
  plan = decorrelation::decorrelate(std::move(plan));
  plan = order_hash_join_sides(std::move(plan), statistics);
  if (switches.wcoj() && switches.factorize()) plan = multiway_join::rewrite_multiway_joins(std::move(plan));
  PropertyReferences refs;
  collect_property_references(plan, refs);
  return push_down_property_projections(std::move(plan), refs);
}

LogicalPlan run_rounds(LogicalPlan plan, const std::function<LogicalPlan(LogicalPlan)>& round, size_t* rounds_run) {
  LogicalPlan current = std::move(plan);
  size_t rounds = 0;
  while (true) {
    LogicalPlan candidate = round(current.clone());
    ++rounds;
    if (candidate.eq(current) || rounds == kMaxRounds) {
      if (rounds_run) *rounds_run = rounds;
      return candidate;
    }
    current = std::move(candidate);
  }
}

lower::LowerResult<LogicalPlan> optimize_with_statistics(const ast::Statement& statement,
                                                         const PlannerStatistics& statistics,
                                                         const Switches& switches) {
  auto lowered = lower::lower_union(statement, true);
  if (!lowered) return std::unexpected(std::move(lowered.error()));
  LogicalPlan plan = rewrite_edge_type_count(std::move(*lowered));
  return run_rounds(std::move(plan), [&](LogicalPlan p) { return run_round(std::move(p), statistics, switches); });
}

lower::LowerResult<LogicalPlan> optimize_plan(const ast::Statement& statement,
                                              const std::function<PlannerStatistics()>& collect_statistics) {
  const PlannerStatistics statistics = collect_statistics();
  return optimize_with_statistics(statement, statistics);
}

std::optional<std::vector<std::string>> result_column_names(const LogicalPlan& plan) {
  const LogicalPlan* p = &plan;
  while (true) {
    if (const auto* t = p->as<TopN>()) {
      p = t->input.get();
    } else if (const auto* d = p->as<Distinct>()) {
      p = d->input.get();
    } else {
      break;
    }
  }
  const auto* project = p->as<Project>();
  if (!project) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& item : project->items) names.push_back(item.alias);
  return names;
}

}  // namespace velk::plan::optimize
