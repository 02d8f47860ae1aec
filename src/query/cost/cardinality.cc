#include "query/cost/cardinality.h"

#include <cmath>
#include <limits>

#include "core/text.h"
#include "query/plan/expr_util.h"

namespace velk::plan {

namespace {

using ast::BinaryOp;

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

double default_of(BinaryOp op) {
  switch (op) {
    case BinaryOp::Eq: return cardinality::kDefaultEq;
    case BinaryOp::Ne: return cardinality::kDefaultNe;
    default: return cardinality::kDefaultRange;
  }
}

BinaryOp mirror(BinaryOp op) {
  switch (op) {
    case BinaryOp::Lt: return BinaryOp::Gt;
    case BinaryOp::Gt: return BinaryOp::Lt;
    case BinaryOp::Le: return BinaryOp::Ge;
    case BinaryOp::Ge: return BinaryOp::Le;
    default: return op;
  }
}

bool is_comparison(BinaryOp op) {
  return op == BinaryOp::Eq || op == BinaryOp::Ne || op == BinaryOp::Lt || op == BinaryOp::Gt ||
         op == BinaryOp::Le || op == BinaryOp::Ge;
}

std::optional<double> scalar_number(const StatScalar& s) {
  return std::visit(
      [](const auto& x) -> std::optional<double> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, StatScalar::Utf8> || std::is_same_v<T, StatScalar::LargeUtf8> ||
                      std::is_same_v<T, StatScalar::Binary>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, StatScalar::Bool>) {
          return x.value ? 1.0 : 0.0;
        } else {
          return static_cast<double>(x.value);
        }
      },
      s.value);
}

std::optional<double> literal_number(const ast::Literal& l) {
  if (auto* i = std::get_if<int64_t>(&l.value)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&l.value)) return *d;
  if (auto* b = std::get_if<bool>(&l.value)) return *b ? 1.0 : 0.0;
  return std::nullopt;
}

// `v.p` as (v, p).
std::optional<std::pair<std::string, std::string>> variable_property(const Expr& e) {
  const auto* p = e.as<ast::PropertyRef>();
  if (!p) return std::nullopt;
  const auto* v = p->object->as<ast::Variable>();
  if (!v) return std::nullopt;
  return std::make_pair(v->ident.name, p->key.name);
}

double comparison_rule(BinaryOp op, const Expr& lhs, const Expr& rhs, const SelectivityContext& ctx) {
  if (auto m = cardinality::property_comparison(lhs, rhs)) {
    if (const auto* st = cardinality::property_statistics(ctx, std::get<0>(*m), std::get<1>(*m))) {
      return cardinality::comparison_selectivity(op, *st, std::get<2>(*m));
    }
  }
  if (auto m = cardinality::property_comparison(rhs, lhs)) {
    if (const auto* st = cardinality::property_statistics(ctx, std::get<0>(*m), std::get<1>(*m))) {
      return cardinality::comparison_selectivity(mirror(op), *st, std::get<2>(*m));
    }
  }
  return default_of(op);
}

double membership_rule(const ast::InExpr& in, const SelectivityContext& ctx) {
  const auto* list = in.list->as<ast::ListExpr>();
  if (!list) return 0.5;
  const double n = static_cast<double>(list->items.size());
  if (auto vp = variable_property(*in.lhs)) {
    const auto* st = cardinality::property_statistics(ctx, vp->first, vp->second);
    if (st && st->distinct_count && *st->distinct_count != 0) {
      return std::fmin(n / static_cast<double>(*st->distinct_count), 1.0);
    }
  }
  return std::fmin(0.1 * n, 1.0);
}

double null_rule(const ast::IsNullExpr& e, const SelectivityContext& ctx) {
  double b = 0.05;
  if (auto vp = variable_property(*e.operand)) {
    if (const auto* st = cardinality::property_statistics(ctx, vp->first, vp->second)) {
      const double total = static_cast<double>(st->null_count) + static_cast<double>(st->value_count);
      if (total != 0.0) b = static_cast<double>(st->null_count) / total;
    }
  }
  return e.negated ? 1.0 - b : b;
}

double label_rule(const ast::FunctionCall& call, const SelectivityContext& ctx) {
  if (call.args.size() < 2 || !ctx.statistics) return 1.0;
  const auto* lit = call.args[1].as<ast::Literal>();
  const auto* name = lit ? std::get_if<std::string>(&lit->value) : nullptr;
  if (!name || ctx.statistics->node_count == 0) return 1.0;
  const LabelStatistics* l = ctx.statistics->label(*name);
  if (!l) return 1.0;
  return static_cast<double>(l->node_count) / static_cast<double>(ctx.statistics->node_count);
}

}  // namespace

SelectivityContext SelectivityContext::from_bindings(const BindingMap& bindings, const PlannerStatistics& statistics) {
  SelectivityContext ctx;
  ctx.statistics = &statistics;
  for (const auto& [name, b] : bindings) {
    if (!b.label) continue;
    if (const LabelStatistics* l = statistics.label(*b.label)) ctx.variables.emplace(name, l);
  }
  return ctx;
}

namespace cardinality {

double clamp_selectivity(double s) {
  if (std::isnan(s)) return 0.5;
  return std::fmin(std::fmax(s, 0.0), 1.0);
}

const PropertyStatistics* property_statistics(const SelectivityContext& ctx, std::string_view variable,
                                              std::string_view property) {
  auto it = ctx.variables.find(variable);
  if (it == ctx.variables.end() || !it->second) return nullptr;
  return it->second->property(property);
}

std::optional<std::tuple<std::string, std::string, ast::Literal>> property_comparison(const Expr& side,
                                                                                     const Expr& other) {
  auto vp = variable_property(side);
  const auto* lit = other.as<ast::Literal>();
  if (!vp || !lit) return std::nullopt;
  return std::make_tuple(std::move(vp->first), std::move(vp->second), *lit);
}

double comparison_selectivity(BinaryOp op, const PropertyStatistics& stats, const ast::Literal& literal) {
  if (std::holds_alternative<ast::NullValue>(literal.value)) return default_of(op);
  auto eq = [&] {
    if (stats.distinct_count && *stats.distinct_count != 0) return 1.0 / static_cast<double>(*stats.distinct_count);
    return kDefaultEq;
  };
  if (op == BinaryOp::Eq) return eq();
  if (op == BinaryOp::Ne) return 1.0 - eq();
  if (!stats.min || !stats.max || std::holds_alternative<std::string>(literal.value)) return kDefaultRange;
  auto lo = scalar_number(*stats.min);
  auto hi = scalar_number(*stats.max);
  auto v = literal_number(literal);
  if (!lo || !hi || !v) return kDefaultRange;
  const bool below = op == BinaryOp::Lt || op == BinaryOp::Le;
  if (*lo >= *hi) {
    if (below) return *hi <= *v ? 1.0 : 0.0;
    return *v <= *lo ? 1.0 : 0.0;
  }
  double f = (*v - *lo) / (*hi - *lo);
  f = std::fmin(std::fmax(f, 0.0), 1.0);
  return below ? f : 1.0 - f;
}

double selectivity(const Expr& e, const SelectivityContext& ctx) {
  if (const auto* l = e.as<ast::Literal>()) {
    if (const auto* b = std::get_if<bool>(&l->value)) return *b ? 1.0 : 0.0;
    if (std::holds_alternative<ast::NullValue>(l->value)) return 0.0;
    return 0.5;
  }
  if (const auto* u = e.as<ast::UnaryExpr>()) {
    if (u->op == ast::UnaryOp::Not) return 1.0 - selectivity(*u->operand, ctx);
    return 0.5;
  }
  if (const auto* b = e.as<ast::BinaryExpr>()) {
    switch (b->op) {
      case BinaryOp::And: return selectivity(*b->lhs, ctx) * selectivity(*b->rhs, ctx);
      case BinaryOp::Or: {
        const double x = selectivity(*b->lhs, ctx), y = selectivity(*b->rhs, ctx);
        return x + y - x * y;
      }
      case BinaryOp::Xor: {
        const double x = selectivity(*b->lhs, ctx), y = selectivity(*b->rhs, ctx);
        return x + y - 2.0 * x * y;
      }
      default:
        if (is_comparison(b->op)) return comparison_rule(b->op, *b->lhs, *b->rhs, ctx);
        return 0.5;
    }
  }
  if (const auto* in = e.as<ast::InExpr>()) return membership_rule(*in, ctx);
  if (e.as<ast::StringMatchExpr>()) return 0.1;
  if (const auto* n = e.as<ast::IsNullExpr>()) return null_rule(*n, ctx);
  if (const auto* f = e.as<ast::FunctionCall>()) {
    if (!f->name.empty() && ascii_iequals(f->name.front().name, "__label_eq")) return label_rule(*f, ctx);
    return 0.5;
  }
  return 0.5;
}

double rows_per_value(const PlannerStatistics& statistics, std::string_view label, std::string_view property) {
  const LabelStatistics* l = statistics.label(label);
  const PropertyStatistics* p = l ? l->property(property) : nullptr;
  if (!p) return 0.0;
  if (p->unique) return (p->value_count != 0 || l->node_count != 0) ? 1.0 : 0.0;
  if (p->distinct_count && *p->distinct_count != 0) {
    return static_cast<double>(p->value_count) / static_cast<double>(*p->distinct_count);
  }
  return 0.1 * static_cast<double>(p->value_count);
}

double lookup_rows(const PlannerStatistics& statistics, std::string_view label, std::string_view property) {
  double r = 0.0;
  if (!label.empty()) {
    r = rows_per_value(statistics, label, property);
  } else {
    for (const auto& [name, l] : statistics.labels) r += rows_per_value(statistics, name, property);
  }
  return std::fmax(r, 1.0);
}

std::optional<double> distinct_values(const Expr& key, const PlannerStatistics& statistics,
                                      const BindingMap& bindings) {
  if (const auto* v = key.as<ast::Variable>()) {
    auto it = bindings.find(v->ident.name);
    if (it == bindings.end()) return std::nullopt;
    const VariableBinding& b = it->second;
    if (b.label) {
      if (const LabelStatistics* l = statistics.label(*b.label)) return static_cast<double>(l->node_count);
      return std::nullopt;
    }
    if (b.edge_types) {
      if (b.edge_types->empty() || statistics.edge_types.empty()) return std::nullopt;
      double sum = 0.0;
      for (const auto& t : *b.edge_types) {
        if (const EdgeTypeStatistics* e = statistics.edge_type(t)) sum += static_cast<double>(e->edge_count);
      }
      if (sum == 0.0) return std::nullopt;
      return sum;
    }
    return std::nullopt;
  }
  if (auto vp = variable_property(key)) {
    auto it = bindings.find(vp->first);
    if (it == bindings.end() || !it->second.label) return std::nullopt;
    const PropertyStatistics* p = statistics.property(*it->second.label, vp->second);
    if (p && p->distinct_count) return static_cast<double>(*p->distinct_count);
  }
  return std::nullopt;
}

double distinct_projection_rows(double rows, const std::vector<ProjectionItem>& columns,
                                const PlannerStatistics& statistics, const BindingMap& bindings) {
  if (rows == 0.0) return 0.0;
  bool known = false;
  double product = 1.0;
  for (const auto& c : columns) {
    if (auto d = distinct_values(c.expr, statistics, bindings)) {
      known = true;
      product *= *d;
    }
  }
  if (known) return std::fmax(std::fmin(product, rows), 1.0);
  return std::fmax(std::pow(rows, 0.7), 1.0);
}

}  // namespace cardinality

namespace {

using cardinality::clamp_selectivity;

double sel(const Expr& predicate, const BindingMap& bindings, const PlannerStatistics& stats) {
  return clamp_selectivity(cardinality::selectivity(predicate, SelectivityContext::from_bindings(bindings, stats)));
}

ast::Literal value_literal(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool: return ast::Literal{*v.as_bool()};
    case Value::Kind::I64: return ast::Literal{*v.as_i64()};
    case Value::Kind::F64: return ast::Literal{*v.as_f64()};
    case Value::Kind::Str: return ast::Literal{*v.as_str()};
    case Value::Kind::Bytes: {
      const auto& b = *v.as_bytes();
      std::string text(b.begin(), b.end());
      if (text::is_valid_utf8(text)) return ast::Literal{std::move(text)};
      // Rough lossy form: only ASCII survives; the estimate never reads the text.
      std::string lossy;
      for (char c : text) lossy += static_cast<unsigned char>(c) < 0x80 ? std::string(1, c) : "\xEF\xBF\xBD";
      return ast::Literal{std::move(lossy)};
    }
    case Value::Kind::Date: return ast::Literal{static_cast<int64_t>(v.as_date()->days)};
    case Value::Kind::DateTime: return ast::Literal{static_cast<int64_t>(v.as_datetime()->micros)};
    default: return ast::Literal{ast::NullValue{}};
  }
}

Expr lit(const Value& v) { return Expr(value_literal(v), {}); }
Expr lit(const PredicateValue& v) { return lit(predicate_value::to_value(v)); }

// A pushed-down predicate as the expression it stands for.
Expr predicate_expr(const std::string& variable, const Predicate& p) {
  Expr prop = make_property(make_variable(variable, {}), p.property, {}, {});
  auto cmp = [&](BinaryOp op) {
    return make_binary(op, std::move(prop), p.values.empty() ? Expr() : lit(p.values.front()), {});
  };
  switch (p.op) {
    case Predicate::Op::Eq: return cmp(BinaryOp::Eq);
    case Predicate::Op::Lt: return cmp(BinaryOp::Lt);
    case Predicate::Op::Le: return cmp(BinaryOp::Le);
    case Predicate::Op::Gt: return cmp(BinaryOp::Gt);
    case Predicate::Op::Ge: return cmp(BinaryOp::Ge);
    case Predicate::Op::IsNull: return Expr(ast::IsNullExpr{ast::Box<Expr>(std::move(prop)), false}, {});
    case Predicate::Op::IsNotNull: return Expr(ast::IsNullExpr{ast::Box<Expr>(std::move(prop)), true}, {});
    case Predicate::Op::In: {
      ast::ListExpr list;
      for (const PredicateValue& v : p.values) list.items.push_back(lit(v));
      return Expr(ast::InExpr{ast::Box<Expr>(std::move(prop)), ast::Box<Expr>(Expr(std::move(list), {}))}, {});
    }
  }
  return Expr();
}

double expand_fanout(const Expand& e, const PlannerStatistics& stats) {
  auto degree = [&](const EdgeTypeStatistics& t) {
    if (e.direction == kOutgoing) return t.out_degree;
    if (e.direction == kIncoming) return t.in_degree;
    return t.out_degree + t.in_degree;
  };
  double f;
  if (e.edge_types && !e.edge_types->empty()) {
    const double fallback = 2.0 * static_cast<double>(e.edge_types->size());
    if (stats.edge_types.empty()) {
      f = fallback;
    } else {
      bool found = false;
      f = 0.0;
      for (const auto& t : *e.edge_types) {
        if (const EdgeTypeStatistics* s = stats.edge_type(t)) {
          found = true;
          f += std::fmax(degree(*s), 0.0);
        }
      }
      f = found ? std::fmax(f, 0.0) : fallback;
    }
  } else if (stats.edge_types.empty()) {
    f = 2.0;
  } else {
    f = 0.0;
    for (const auto& [name, t] : stats.edge_types) f += degree(t);
    if (!(f > 0.0)) f = 2.0;
  }
  if (e.var_length) f = std::fmin(std::pow(f, static_cast<double>(e.var_length->max)), 10000.0);
  return f;
}

double label_count_or(const PlannerStatistics& stats, const std::optional<std::string>& label, double otherwise) {
  if (!label || stats.labels.empty()) return otherwise;
  const LabelStatistics* l = stats.label(*label);
  if (!l) return otherwise;
  return std::fmax(static_cast<double>(l->node_count), 1.0);
}

double multiway_rows(const MultiwayJoin& m, const PlannerStatistics& stats) {
  if (m.vars.empty()) return 1.0;
  if (m.edges.empty()) {
    double p = 1.0;
    for (const auto& v : m.vars) p *= label_count_or(stats, v.label, 1000.0);
    return std::fmax(p, 1.0);
  }
  std::vector<double> degree(m.vars.size(), 0.0);
  for (const auto& e : m.edges) {
    degree[e.from_idx] += 1.0;
    degree[e.to_idx] += 1.0;
  }
  double log_sum = 0.0;
  for (const auto& e : m.edges) {
    double size = 0.0;
    bool found = false;
    if (!e.edge_types.empty() && !stats.edge_types.empty()) {
      for (const auto& t : e.edge_types) {
        if (const EdgeTypeStatistics* s = stats.edge_type(t)) {
          found = true;
          size += static_cast<double>(s->edge_count);
        }
      }
    }
    if (!found || !(size > 0.0)) size = 1000.0 * std::fmax(static_cast<double>(e.edge_types.size()), 1.0);
    const double share = std::fmax(std::fmin(degree[e.from_idx], degree[e.to_idx]), 1.0);
    log_sum += std::log(size) / share;
  }
  const double bound = std::fmax(std::exp(log_sum), 1.0);
  double nodes = 1.0;
  for (const auto& v : m.vars) nodes *= label_count_or(stats, v.label, std::numeric_limits<double>::infinity());
  return std::fmax(std::fmin(bound, nodes), 1.0);
}

VariableBinding alias_binding(const Expr& e, const BindingMap& in) {
  if (const auto* v = e.as<ast::Variable>()) {
    if (auto it = in.find(v->ident.name); it != in.end()) return it->second;
  }
  return {};
}

void merge_missing(BindingMap& into, const BindingMap& from) {
  for (const auto& [k, v] : from) into.emplace(k, v);
}

PlanEstimate estimate(const LogicalPlan& plan, const PlannerStatistics& stats);

double semi_rows(double in, double r, bool anti) {
  double q = in > 0.0 ? std::fmin(std::fmax(r / in, 0.0), 1.0) : 0.0;
  if (anti) q = 1.0 - q;
  return std::fmax(in * q, 0.0);
}

PlanEstimate estimate(const LogicalPlan& plan, const PlannerStatistics& stats) {
  PlanEstimate out;
  out.op = plan.name();
  // Estimate the inputs first; Foreach bodies are not estimated.
  const auto kids = plan.children();
  const size_t n = plan.as<Foreach>() ? 1 : kids.size();
  for (size_t i = 0; i < n; ++i) out.children.push_back(estimate(*kids[i], stats));
  const double in = out.children.empty() ? 0.0 : out.children[0].rows;
  const double r = out.children.size() > 1 ? out.children[1].rows : 0.0;
  auto in_bindings = [&]() -> BindingMap { return out.children.empty() ? BindingMap{} : out.children[0].bindings; };
  auto joined = [&]() {
    BindingMap b = in_bindings();
    if (out.children.size() > 1) merge_missing(b, out.children[1].bindings);
    return b;
  };

  std::visit(
      [&](const auto& node) {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, NodeScan>) {
          double base;
          if (!node.label) {
            base = static_cast<double>(stats.node_count);
          } else {
            const LabelStatistics* l = stats.label(*node.label);
            base = l ? static_cast<double>(l->node_count) : 0.0;
          }
          if (!node.predicates.empty()) {
            SelectivityContext ctx;
            ctx.statistics = &stats;
            if (node.label) {
              if (const LabelStatistics* l = stats.label(*node.label)) ctx.variables.emplace(node.variable, l);
            }
            for (const Predicate& p : node.predicates) {
              base *= clamp_selectivity(cardinality::selectivity(predicate_expr(node.variable, p), ctx));
            }
          }
          out.rows = base;
          out.bindings[node.variable] = VariableBinding{node.label, std::nullopt};
        } else if constexpr (std::is_same_v<T, NodeById>) {
          out.rows = std::isnan(in) ? 1.0 : in;
          out.bindings = in_bindings();
          out.bindings[node.variable] = VariableBinding{node.label, std::nullopt};
        } else if constexpr (std::is_same_v<T, NodeByPropertyValue>) {
          out.rows = in * (node.multiple ? cardinality::lookup_rows(stats, node.label, node.property) : 1.0);
          out.bindings = in_bindings();
          out.bindings[node.variable] =
              VariableBinding{node.label.empty() ? std::nullopt : std::optional(node.label), std::nullopt};
        } else if constexpr (std::is_same_v<T, NodeByPropertyTuple>) {
          double m = std::numeric_limits<double>::infinity();
          for (const auto& p : node.properties) m = std::fmin(m, cardinality::lookup_rows(stats, node.label, p));
          if (node.properties.empty() || !std::isfinite(m)) m = 1.0;
          out.rows = in * m;
          out.bindings = in_bindings();
          out.bindings[node.variable] =
              VariableBinding{node.label.empty() ? std::nullopt : std::optional(node.label), std::nullopt};
        } else if constexpr (std::is_same_v<T, Expand>) {
          const double f = expand_fanout(node, stats);
          out.rows = (node.optional && f == 0.0) ? in : in * f;
          out.bindings = in_bindings();
          out.bindings[node.to] = VariableBinding{
              node.to_labels.empty() ? std::nullopt : std::optional(node.to_labels.front()), std::nullopt};
          if (node.rel_variable) out.bindings[*node.rel_variable] = VariableBinding{std::nullopt, node.edge_types};
        } else if constexpr (std::is_same_v<T, Filter>) {
          out.bindings = in_bindings();
          out.rows = std::fmax(in * sel(node.predicate, out.bindings, stats), 0.0);
        } else if constexpr (std::is_same_v<T, Project>) {
          const BindingMap src = in_bindings();
          out.rows = node.distinct ? cardinality::distinct_projection_rows(in, node.items, stats, src) : in;
          if (!node.replace) out.bindings = src;
          for (const auto& c : node.items) out.bindings[c.alias] = alias_binding(c.expr, src);
        } else if constexpr (std::is_same_v<T, DiscardResult>) {
          out.rows = 0.0;
        } else if constexpr (std::is_same_v<T, Aggregate>) {
          const BindingMap src = in_bindings();
          if (node.group_keys.empty()) {
            out.rows = 1.0;
          } else {
            double p = 1.0;
            for (const auto& k : node.group_keys) p *= cardinality::distinct_values(k.expr, stats, src).value_or(1.0);
            out.rows = std::fmax(std::fmin(p, in), 1.0);
          }
          for (const auto& k : node.group_keys) out.bindings[k.alias] = alias_binding(k.expr, src);
          for (const auto& a : node.aggregates) out.bindings[a.alias] = VariableBinding{};
        } else if constexpr (std::is_same_v<T, TopN>) {
          double skip = 0.0;
          if (const auto* s = std::get_if<RowCount::Literal>(&node.skip.value)) skip = static_cast<double>(s->value);
          double rows = std::fmax(in - skip, 0.0);
          if (const auto* l = std::get_if<RowCount::Literal>(&node.limit.value); l && l->value != kNoLimit) {
            rows = std::fmin(rows, static_cast<double>(l->value));
          }
          out.rows = rows;
          out.bindings = in_bindings();
        } else if constexpr (std::is_same_v<T, Distinct>) {
          out.rows = std::fmin(std::pow(in, 0.7), in);
          out.bindings = in_bindings();
        } else if constexpr (std::is_same_v<T, Union>) {
          out.rows = node.all ? in + r : std::fmax(in, r) + 0.5 * std::fmin(in, r);
          for (const auto& [k, v] : out.children[0].bindings) {
            if (out.children[1].bindings.count(k)) out.bindings.emplace(k, v);
          }
        } else if constexpr (std::is_same_v<T, Unwind>) {
          double u = 5.0;
          if (const auto* l = node.expr.template as<ast::ListExpr>()) {
            u = static_cast<double>(l->items.size());
          } else if (const auto* lt = node.expr.template as<ast::Literal>();
                     lt && std::holds_alternative<ast::NullValue>(lt->value)) {
            u = 0.0;
          }
          out.rows = in * u;
          out.bindings = in_bindings();
          out.bindings[node.alias] = VariableBinding{};
        } else if constexpr (std::is_same_v<T, Empty>) {
          out.rows = 1.0;
        } else if constexpr (std::is_same_v<T, CrossProduct>) {
          out.rows = in * r;
          out.bindings = joined();
        } else if constexpr (std::is_same_v<T, HashJoin>) {
          double keys = 1.0;
          for (const auto& k : node.keys) {
            const double a = cardinality::distinct_values(k.first, stats, out.children[0].bindings).value_or(1.0);
            const double b = cardinality::distinct_values(k.second, stats, out.children[1].bindings).value_or(1.0);
            keys *= std::fmax(std::fmax(a, b), 1.0);
          }
          out.bindings = joined();
          const double residual = node.residual ? sel(*node.residual, out.bindings, stats) : 1.0;
          out.rows = std::fmax(in * r / keys, 0.0) * residual;
        } else if constexpr (std::is_same_v<T, HashSemiJoin> || std::is_same_v<T, SemiApply>) {
          out.rows = semi_rows(in, r, node.anti);
          out.bindings = in_bindings();
        } else if constexpr (std::is_same_v<T, Argument>) {
          out.rows = 1.0;
          for (const auto& v : node.variables) out.bindings[v] = VariableBinding{};
        } else if constexpr (std::is_same_v<T, Apply>) {
          out.rows = in * std::fmax(r, 1.0);
          out.bindings = joined();
        } else if constexpr (std::is_same_v<T, PatternList>) {
          out.rows = in;
          out.bindings = in_bindings();
          out.bindings[node.alias] = VariableBinding{};
        } else if constexpr (std::is_same_v<T, Create> || std::is_same_v<T, Merge>) {
          out.rows = 0.0;
          out.bindings = in_bindings();
          const std::vector<CreateItem>* items;
          if constexpr (std::is_same_v<T, Create>) {
            items = &node.items;
          } else {
            items = &node.pattern;
          }
          for (const auto& item : *items) {
            if (const auto* nd = std::get_if<CreateItem::Node>(&item.kind)) {
              out.bindings[nd->variable] = VariableBinding{
                  nd->labels.empty() ? std::nullopt : std::optional(nd->labels.front()), std::nullopt};
            } else {
              const auto& rel = std::get<CreateItem::Relationship>(item.kind);
              if (rel.variable) {
                out.bindings[*rel.variable] =
                    VariableBinding{std::nullopt, std::vector<std::string>{rel.edge_type}};
              }
            }
          }
        } else if constexpr (std::is_same_v<T, Set> || std::is_same_v<T, Remove> || std::is_same_v<T, Delete>) {
          out.rows = 0.0;
          out.bindings = in_bindings();
        } else if constexpr (std::is_same_v<T, Foreach>) {
          out.rows = in;
          out.bindings = in_bindings();
        } else if constexpr (std::is_same_v<T, MultiwayJoin>) {
          out.rows = multiway_rows(node, stats);
          for (const auto& v : node.vars) out.bindings[v.variable] = VariableBinding{v.label, std::nullopt};
        } else if constexpr (std::is_same_v<T, EdgeTypeCount>) {
          out.rows = 1.0;
          out.bindings[node.alias] = VariableBinding{};
        } else if constexpr (std::is_same_v<T, VectorSearch>) {
          const auto* k = std::get_if<RowCount::Literal>(&node.k.value);
          out.rows = k ? static_cast<double>(k->value) : 10.0;
          out.bindings[node.variable] = VariableBinding{};
          out.bindings[node.score_alias] = VariableBinding{};
        } else if constexpr (std::is_same_v<T, CallProcedure>) {
          out.rows = 1000.0;
          for (const auto& [name, alias] : node.yields) out.bindings[alias] = VariableBinding{};
        }
      },
      plan.node);
  return out;
}

}  // namespace

namespace cardinality {
PlanEstimate estimate_plan(const LogicalPlan& plan, const PlannerStatistics& statistics) {
  return estimate(plan, statistics);
}
}  // namespace cardinality

}  // namespace velk::plan
