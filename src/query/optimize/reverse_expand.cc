#include "query/optimize/reverse_expand.h"

#include "query/optimize/unique_lookup.h"
#include "query/optimize/walk.h"

namespace velk::plan::optimize {

namespace {

bool is_plain_hop(const Expand& e) {
  return !e.var_length && !e.optional && !e.to_bound && e.shortest == kNotShortest && !e.path_variable &&
         e.to_labels.size() == 1;
}

uint8_t reversed(uint8_t direction) {
  if (direction == kOutgoing) return kIncoming;
  if (direction == kIncoming) return kOutgoing;
  return direction;
}

std::optional<LogicalPlan> try_reverse(const Filter& f, const PlannerStatistics& stats) {
  const auto* e = f.input->as<Expand>();
  if (!e || !is_plain_hop(*e) || !unique_lookup::is_bare_scan(*e->input)) return std::nullopt;
  const NodeScan& scan = *e->input->as<NodeScan>();
  const std::string& far_label = e->to_labels.front();
  auto c = unique_lookup::find_property_lookup(f.predicate, e->to, far_label, stats, nullptr);
  if (!c) return std::nullopt;
  if (c->multiple) {
    if (!scan.label) return std::nullopt;
    const LabelStatistics* a = stats.label(*scan.label);
    const LabelStatistics* b = stats.label(far_label);
    if (!a || !b || b->node_count > a->node_count) return std::nullopt;
  }
  NodeByPropertyValue lookup{box(LogicalPlan(Empty{})), far_label, e->to, std::move(c->property),
                             std::move(c->value), c->multiple};
  Expand back;
  back.input = box(LogicalPlan(std::move(lookup)));
  back.from = e->to;
  back.edge_types = e->edge_types;
  back.rel_variable = e->rel_variable;
  back.to = scan.variable;
  if (scan.label) back.to_labels = {*scan.label};
  back.direction = reversed(e->direction);
  LogicalPlan out(std::move(back));
  if (c->residual) return LogicalPlan(Filter{box(std::move(out)), std::move(*c->residual)});
  return out;
}

LogicalPlan rewrite(LogicalPlan plan, const PlannerStatistics& stats) {
  if (const auto* f = plan.as<Filter>()) {
    if (auto r = try_reverse(*f, stats)) return std::move(*r);
  }
  rewrite_children(
      plan, [&](LogicalPlan c) { return rewrite(std::move(c), stats); }, {.subqueries = true});
  return plan;
}

}  // namespace

LogicalPlan reverse_expand_from_lookup(LogicalPlan plan, const PlannerStatistics& statistics) {
  return rewrite(std::move(plan), statistics);
}

}  // namespace velk::plan::optimize
