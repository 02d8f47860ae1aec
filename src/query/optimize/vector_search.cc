#include "query/optimize/vector_search.h"

#include "query/plan/expr_util.h"
#include "query/plan/predicates.h"

namespace velk::plan::optimize {

namespace {

constexpr uint8_t kCosine = 0;
constexpr uint8_t kDot = 1;
constexpr uint8_t kEuclidean = 2;

bool is_vector_property(const Expr& e) {
  const auto* p = e.as<ast::PropertyRef>();
  return p && p->object->as<ast::Variable>();
}

bool direction_fits(uint8_t metric, bool descending) { return metric == kEuclidean ? !descending : descending; }

bool mentions_only(const Expr& e, const std::string& variable) {
  VarSet v;
  mentioned_variables(e, v);
  for (const auto& n : v) {
    if (n != variable) return false;
  }
  return true;
}

bool is_limit(const RowCount& r) {
  const auto* l = std::get_if<RowCount::Literal>(&r.value);
  return !l || l->value != kNoLimit;
}

bool is_zero_skip(const RowCount& r) {
  const auto* l = std::get_if<RowCount::Literal>(&r.value);
  return l && l->value == 0;
}

// The similarity call of a TopN that could become a search.
std::optional<SimilarityMatch> top_n_similarity(const TopN& t) {
  if (!is_zero_skip(t.skip) || !is_limit(t.limit) || t.sort_keys.size() != 1) return std::nullopt;
  auto m = match_vector_similarity(t.sort_keys[0].expr);
  if (!m || !direction_fits(m->metric, t.sort_keys[0].descending)) return std::nullopt;
  return m;
}

// A Project between the TopN and the scan may be dropped only when it passes
// the node and the score through; anything else it computes must survive.
bool project_is_passthrough(const Project& p, const std::string& variable, const std::optional<std::string>& score) {
  for (const auto& item : p.items) {
    const auto* v = item.expr.as<ast::Variable>();
    if (v && v->ident.name == variable && item.alias == variable) continue;
    if (score && item.alias == *score) {
      auto m = match_vector_similarity(item.expr);
      if (m && m->variable == variable) continue;
    }
    return false;
  }
  return true;
}

}  // namespace

std::optional<SimilarityMatch> match_vector_similarity(const Expr& e) {
  const auto* f = e.as<ast::FunctionCall>();
  if (!f) return std::nullopt;
  std::string name;
  for (size_t i = 0; i < f->name.size(); ++i) {
    if (i) name += '.';
    name += f->name[i].name;
  }
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  uint8_t metric;
  if (name == "cosine_similarity") {
    metric = kCosine;
  } else if (name == "dot_product") {
    metric = kDot;
  } else if (name == "euclidean_distance") {
    metric = kEuclidean;
  } else {
    return std::nullopt;
  }
  if (f->args.size() != 2) return std::nullopt;
  const bool first = is_vector_property(f->args[0]);
  const bool second = is_vector_property(f->args[1]);
  if (first == second) return std::nullopt;
  const Expr& prop = first ? f->args[0] : f->args[1];
  const Expr& query = first ? f->args[1] : f->args[0];
  const auto* p = prop.as<ast::PropertyRef>();
  return SimilarityMatch{p->key.name, p->object->as<ast::Variable>()->ident.name, metric, query};
}

Expr property_equality_expr(const std::string& variable, const std::string& property, const Expr& value) {
  const Span s = value.span;
  return make_binary(ast::BinaryOp::Eq, make_property(make_variable(variable, s), property, s, s), value, s);
}

std::optional<VectorScanMatch> match_vector_scan(const LogicalPlan& plan) {
  auto leaf = [](const LogicalPlan& p) -> std::optional<VectorScanMatch> {
    if (const auto* s = p.as<NodeScan>()) {
      if (!s->label || !s->predicates.empty()) return std::nullopt;
      return VectorScanMatch{std::nullopt, *s->label, s->variable};
    }
    if (const auto* v = p.as<NodeByPropertyValue>()) {
      if (!v->multiple || v->label.empty() || !v->input->as<Empty>()) return std::nullopt;
      return VectorScanMatch{property_equality_expr(v->variable, v->property, v->value), v->label, v->variable};
    }
    return std::nullopt;
  };
  if (const auto* f = plan.as<Filter>()) {
    auto m = leaf(*f->input);
    if (!m) return std::nullopt;
    if (m->filter) {
      const Span s = f->predicate.span;
      m->filter = make_binary(ast::BinaryOp::And, std::move(*m->filter), f->predicate, s);
    } else {
      m->filter = f->predicate;
    }
    return m;
  }
  return leaf(plan);
}

std::optional<std::string> find_score_alias(const std::vector<ProjectionItem>& items, uint8_t metric,
                                            const std::string& variable, const std::string& property) {
  for (const auto& item : items) {
    auto m = match_vector_similarity(item.expr);
    if (m && m->metric == metric && m->variable == variable && m->property == property) return item.alias;
  }
  return std::nullopt;
}

const VectorIndexDescriptor* find_vector_index(const std::vector<VectorIndexDescriptor>& indexes,
                                               const std::string& label, const std::string& property,
                                               uint8_t metric) {
  for (const auto& d : indexes) {
    if (d.label == label && d.property == property && static_cast<uint8_t>(d.metric) == metric) return &d;
  }
  return nullptr;
}

std::optional<LogicalPlan> vector_search_from_top_n(const TopN& top_n,
                                                    const std::vector<VectorIndexDescriptor>& indexes,
                                                    const std::optional<std::string>& score_alias) {
  auto m = top_n_similarity(top_n);
  if (!m) return std::nullopt;
  const LogicalPlan* source = top_n.input.get();
  const Project* between = nullptr;
  std::optional<std::string> inner_alias;
  if (const auto* p = source->as<Project>(); p && !p->distinct) {
    between = p;
    inner_alias = find_score_alias(p->items, m->metric, m->variable, m->property);
    source = p->input.get();
  }
  auto s = match_vector_scan(*source);
  if (!s || s->variable != m->variable) return std::nullopt;
  VarSet query_vars;
  mentioned_variables(m->query, query_vars);
  if (!query_vars.empty()) return std::nullopt;
  if (!find_vector_index(indexes, s->label, m->property, m->metric)) return std::nullopt;
  if (s->filter && !mentions_only(*s->filter, m->variable)) return std::nullopt;

  VectorSearch vs;
  vs.label = s->label;
  vs.variable = m->variable;
  vs.property = m->property;
  vs.query = std::move(m->query);
  vs.k = top_n.limit;
  vs.metric = m->metric;
  vs.score_alias = inner_alias ? *inner_alias : score_alias ? *score_alias : "score";
  vs.filter = std::move(s->filter);
  if (between && !project_is_passthrough(*between, vs.variable, inner_alias)) {
    Project kept = *between;
    kept.input = box(LogicalPlan(std::move(vs)));
    return LogicalPlan(std::move(kept));
  }
  return LogicalPlan(std::move(vs));
}

LogicalPlan rewrite_vector_search_node(LogicalPlan node, const std::vector<VectorIndexDescriptor>& indexes) {
  if (const auto* t = node.as<TopN>()) {
    if (auto r = vector_search_from_top_n(*t, indexes, std::nullopt)) return std::move(*r);
    return node;
  }
  if (auto* f = node.as<Filter>()) {
    if (const auto* t = f->input->as<TopN>()) {
      if (auto r = vector_search_from_top_n(*t, indexes, std::nullopt)) *f->input = std::move(*r);
    }
    return node;
  }
  if (auto* p = node.as<Project>()) {
    if (const auto* t = p->input->as<TopN>()) {
      std::optional<std::string> outer;
      if (auto m = top_n_similarity(*t)) outer = find_score_alias(p->items, m->metric, m->variable, m->property);
      if (auto r = vector_search_from_top_n(*t, indexes, outer)) *p->input = std::move(*r);
    }
    return node;
  }
  return node;
}

namespace {

bool walked(const LogicalPlan& p) {
  return p.as<Filter>() || p.as<Project>() || p.as<TopN>() || p.as<Aggregate>() || p.as<Distinct>() ||
         p.as<Unwind>() || p.as<Union>() || p.as<CrossProduct>() || p.as<HashJoin>() || p.as<SemiApply>() ||
         p.as<Apply>();
}

// Top-down, so that a Project or Filter sees its TopN before the TopN is
// rewritten on its own (the Project may name the score column).
LogicalPlan walk(LogicalPlan plan, const std::vector<VectorIndexDescriptor>& indexes) {
  if (!walked(plan)) return plan;
  plan = rewrite_vector_search_node(std::move(plan), indexes);
  if (!walked(plan)) return plan;
  for (LogicalPlan* c : plan.children_mut()) *c = walk(std::move(*c), indexes);
  return plan;
}

}  // namespace

LogicalPlan rewrite_vector_searches(LogicalPlan plan, const PlannerStatistics& statistics) {
  if (statistics.vector_indexes.empty()) return plan;
  return walk(std::move(plan), statistics.vector_indexes);
}

}  // namespace velk::plan::optimize
