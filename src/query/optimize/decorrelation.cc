#include "query/optimize/decorrelation.h"

#include "query/optimize/walk.h"
#include "query/plan/expr_util.h"

namespace velk::plan::decorrelation {

namespace {

bool refused(const LogicalPlan& p) {
  return p.as<Aggregate>() || p.as<TopN>() || p.as<Distinct>() || p.as<Union>() || p.as<Unwind>() ||
         p.as<CrossProduct>() || p.as<HashJoin>() || p.as<HashSemiJoin>() || p.as<SemiApply>() ||
         p.as<PatternList>() || p.as<Create>() || p.as<Merge>() || p.as<Set>() || p.as<Remove>() ||
         p.as<Delete>();
}

Expr id_of(const std::string& v) {
  return make_property(make_variable(v, ast::Span{0, 0}), "_id", ast::Span{0, 0}, ast::Span{0, 0});
}

std::optional<LogicalPlan> try_decorrelate(SemiApply& s) {
  std::vector<std::vector<std::string>> args;
  collect_arguments(*s.subplan, args);
  if (args.size() != 1 || args[0].size() != 1) return std::nullopt;
  const std::string v = args[0][0];
  LabelledBindings labels;
  collect_labelled_bindings(*s.input, labels);
  auto it = labels.find(v);
  if (it == labels.end() || !it->second || it->second->empty()) return std::nullopt;
  // replace_argument rebuilds only lookups, expansions, filters and
  // projections; any other operator on the way would be fatal there.
  if (!is_decorrelatable(*s.subplan) || !is_simple_subplan(*s.subplan)) return std::nullopt;
  LogicalPlan right = replace_argument(*s.subplan, v, *it->second);
  HashSemiJoin j;
  j.left = std::move(s.input);
  j.right = box(std::move(right));
  j.keys.push_back(JoinKey{id_of(v), id_of(v)});
  j.anti = s.anti;
  return LogicalPlan(std::move(j));
}

}  // namespace

bool is_decorrelatable(const LogicalPlan& plan) {
  if (refused(plan)) return false;
  for (const LogicalPlan* c : plan.children()) {
    if (!is_decorrelatable(*c)) return false;
  }
  return true;
}

LogicalPlan decorrelate(LogicalPlan plan) {
  optimize::rewrite_children(plan, [](LogicalPlan c) { return decorrelate(std::move(c)); }, {.subqueries = true});
  if (auto* s = plan.as<SemiApply>()) {
    if (auto r = try_decorrelate(*s)) return std::move(*r);
  }
  return plan;
}

}  // namespace velk::plan::decorrelation
