// WITH and RETURN: `*`, pattern comprehensions, aggregates, ORDER BY, SKIP,
// LIMIT and the projection itself.
#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <unordered_set>

#include "query/plan/expr_util.h"
#include "query/plan/lower.h"

namespace velk::plan::lower {

namespace {

bool starts_with(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Names `*` leaves out: unnamed pattern nodes and hidden named-path elements.
bool is_hidden(const std::string& name) { return starts_with(name, "__anon") || starts_with(name, " anon"); }

LowerResult<std::vector<ast::ProjectionItem>> expand_stars(const std::vector<ast::ProjectionItem>& items,
                                                           const LowerScope& scope) {
  std::vector<ast::ProjectionItem> out;
  for (const auto& item : items) {
    if (!item.expr.as<ast::StarExpr>()) {
      out.push_back(item);
      continue;
    }
    Span star = item.expr.span;
    if (item.alias) return lower_fail(LowerErrorKind::InvalidPattern, "`*` projection cannot carry an alias", star);
    size_t before = out.size();
    for (const auto& name : scope.bound) {
      if (is_hidden(name)) continue;
      out.push_back(ast::ProjectionItem{make_variable(name, star), ast::Ident{name, star, false}, item.span});
    }
    if (out.size() == before) {
      return lower_fail(LowerErrorKind::InvalidPattern, "`*` projection requires at least one named binding in scope",
                        star);
    }
  }
  return out;
}

const Expr* nested_comprehension(const Expr& e) {
  if (e.as<ast::PatternComprehension>()) return &e;
  if (e.as<ast::PatternPredicate>() || e.as<ast::ExistsSubquery>()) return nullptr;
  const Expr* found = nullptr;
  for_each_child(e, [&](const Expr& c) {
    if (!found) found = nested_comprehension(c);
  });
  return found;
}

LowerResult<LogicalPlan> lift_comprehensions(std::vector<ast::ProjectionItem>& items, LogicalPlan plan,
                                             LowerScope& scope) {
  uint64_t n = 0;
  for (const auto& name : scope.bound) n += starts_with(name, "__pc") ? 1 : 0;
  for (auto& item : items) {
    const auto* pc = item.expr.as<ast::PatternComprehension>();
    if (!pc) {
      if (const Expr* nested = nested_comprehension(item.expr)) {
        return lower_fail(LowerErrorKind::UnsupportedFeature,
                          "pattern comprehensions are only supported as top-level projection items in v0",
                          nested->span);
      }
      continue;
    }
    std::string name = fmt::format("__pc{}", n++);
    LowerScope sub;
    sub.bound = scope.bound;
    LogicalPlan subplan =
        VELK_TRY(lower_pattern_chain(pc->chain, outer_argument(item.expr, scope), false, kNotShortest, sub));
    if (pc->where_) subplan = LogicalPlan(Filter{box(std::move(subplan)), pc->where_->clone()});
    Expr projection = pc->map ? pc->map->clone() : Expr();
    plan = LogicalPlan(PatternList{box(std::move(plan)), box(std::move(subplan)), std::move(projection), name});
    scope.bind(name);
    item.expr = make_variable(name, pc->span);
  }
  return plan;
}

struct SortContext {
  const std::map<std::string, Expr>& name_map;
  const VarSet& keys;
  // (item expression as written, its column): a sort expression of the same
  // shape reads the column instead.
  const std::vector<std::pair<const Expr*, std::string>>& columns;
};

// Rewrites `e` in place, so a tall sort key is walked once, not copied per level.
void rewrite_sort_in_place(Expr& e, const SortContext& ctx) {
  for (const auto& [item, column] : ctx.columns) {
    if (same_expr_shape(e, *item)) {
      const Span span = e.span;
      if (ctx.keys.count(column) || !ctx.name_map.count(column)) {
        e = make_variable(column, span);
      } else {
        e = ctx.name_map.at(column).clone();
        e.span = span;
      }
      return;
    }
  }
  if (const auto* v = e.as<ast::Variable>()) {
    const std::string& name = v->ident.name;
    if (ctx.keys.count(name)) return;
    if (auto it = ctx.name_map.find(name); it != ctx.name_map.end()) {
      const Span span = e.span;
      e = it->second.clone();
      e.span = span;
    }
    return;
  }
  auto one = [&](ast::Box<Expr>& b) {
    if (b) rewrite_sort_in_place(*b, ctx);
  };
  std::visit(
      [&](auto& k) {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, ast::PropertyRef>) {
          one(k.object);
        } else if constexpr (std::is_same_v<T, ast::UnaryExpr> || std::is_same_v<T, ast::IsNullExpr>) {
          one(k.operand);
        } else if constexpr (std::is_same_v<T, ast::BinaryExpr>) {
          one(k.lhs);
          one(k.rhs);
        } else if constexpr (std::is_same_v<T, ast::InExpr>) {
          one(k.lhs);
          one(k.list);
        } else if constexpr (std::is_same_v<T, ast::FunctionCall>) {
          for (auto& a : k.args) rewrite_sort_in_place(a, ctx);
        }
      },
      e.kind);
}

Expr rewrite_sort(const Expr& e, const SortContext& ctx) {
  Expr out = e.clone();
  rewrite_sort_in_place(out, ctx);
  return out;
}

std::vector<SortKey> sort_keys(const std::vector<ast::SortItem>& order, const SortContext& ctx) {
  std::vector<SortKey> out;
  for (const auto& o : order) out.push_back(SortKey{rewrite_sort(o.expr, ctx), o.descending});
  return out;
}

}  // namespace

LowerResult<RowCount> lower_row_count(const Expr* e, uint64_t default_value) {
  if (!e) return RowCount::literal(default_value);
  if (const auto* lit = e->as<ast::Literal>()) {
    if (const auto* i = std::get_if<int64_t>(&lit->value); i && *i >= 0) {
      return RowCount::literal(static_cast<uint64_t>(*i));
    }
  }
  if (const auto* p = e->as<ast::Parameter>()) return RowCount::parameter(p->name);
  return lower_fail(LowerErrorKind::InvalidPattern, "SKIP / LIMIT must be a non-negative integer literal or a $parameter",
                    e->span);
}

void replace_scope_with_columns(LowerScope& scope, const std::vector<std::string>& columns) {
  scope.bound = VarSet(columns.begin(), columns.end());
}

LowerResult<LogicalPlan> lower_projection(const ast::Projection& projection, const Expr* where, LogicalPlan input,
                                          LowerScope& scope) {
  std::vector<ast::ProjectionItem> items = VELK_TRY(expand_stars(projection.items, scope));
  LogicalPlan plan = VELK_TRY(lift_comprehensions(items, std::move(input), scope));
  for (const auto& item : items) VELK_TRY(check_expr_bound(item.expr, scope));

  std::vector<std::string> columns;
  std::unordered_set<std::string_view> seen;
  columns.reserve(items.size());
  for (const auto& item : items) {
    columns.push_back(item.alias ? item.alias->name : item.expr.to_string());
    // Two items of one name would leave only one value under two columns.
    if (!seen.insert(columns.back()).second) {
      return lower_fail(LowerErrorKind::InvalidPattern,
                        fmt::format("column name `{}` is projected more than once", columns.back()), item.span);
    }
  }

  // Pattern predicates become per-row results below the projection; the
  // columns keep the names they were written with, and sort keys match the
  // items as written.
  std::vector<Expr> as_written;
  for (auto& item : items) {
    as_written.push_back(item.expr.clone());
    item.expr = VELK_TRY(hoist_pattern_predicates(item.expr, plan, scope));
  }

  std::vector<AggregateItem> aggregates;
  std::vector<Expr> rewritten;
  for (const auto& item : items) rewritten.push_back(VELK_TRY(split_aggregates(item.expr, aggregates)));
  bool aggregated = !aggregates.empty();
  std::vector<bool> is_key(items.size(), false);
  VarSet keys;
  if (aggregated) {
    std::vector<GroupingKey> group_keys;
    for (size_t i = 0; i < items.size(); ++i) {
      if (references_aggregate(rewritten[i])) continue;
      is_key[i] = true;
      keys.insert(columns[i]);
      group_keys.push_back(GroupingKey{rewritten[i].clone(), columns[i]});
    }
    plan = LogicalPlan(Aggregate{box(std::move(plan)), std::move(group_keys), std::move(aggregates)});
    std::vector<std::pair<const Expr*, std::string>> key_exprs;
    for (size_t i = 0; i < items.size(); ++i) {
      if (is_key[i]) key_exprs.emplace_back(&rewritten[i], columns[i]);
    }
    if (!key_exprs.empty()) {
      for (size_t i = 0; i < items.size(); ++i) {
        if (!is_key[i]) rewritten[i] = replace_grouping_keys(rewritten[i], key_exprs);
      }
    }
  }

  std::map<std::string, Expr> name_map;
  for (size_t i = 0; i < items.size(); ++i) name_map.insert_or_assign(columns[i], rewritten[i].clone());
  std::vector<std::pair<const Expr*, std::string>> written;
  for (size_t i = 0; i < items.size(); ++i) written.emplace_back(&as_written[i], columns[i]);

  std::vector<SortKey> sorts = sort_keys(projection.order_by, SortContext{name_map, keys, written});
  // An aggregate left in a sort key after the items took theirs would run
  // per row, where no aggregate can.
  for (size_t i = 0; i < sorts.size(); ++i) {
    if (const Expr* agg = find_aggregate_call(sorts[i].expr)) {
      const std::string name = ast::join_dotted_name(agg->as<ast::FunctionCall>()->name);
      return lower_fail(LowerErrorKind::InvalidPattern,
                        aggregated ? fmt::format("aggregate function `{}` in ORDER BY must also be a projected item",
                                                 name)
                                   : fmt::format("aggregate function `{}` in ORDER BY needs a projection that "
                                                 "aggregates; project it as an item to sort by it",
                                                 name),
                        projection.order_by[i].expr.span);
    }
  }
  RowCount skip = VELK_TRY(lower_row_count(projection.skip.get(), 0));
  RowCount limit = VELK_TRY(lower_row_count(projection.limit.get(), kNoLimit));
  bool paging = skip != RowCount::literal(0) || limit != RowCount::literal(kNoLimit);
  // Sort keys read the input rows (and so hoisted predicates) unless
  // aggregation or a paged DISTINCT sorts the projected rows.
  if (!aggregated && !(projection.distinct && paging)) {
    for (auto& k : sorts) k.expr = VELK_TRY(hoist_pattern_predicates(k.expr, plan, scope));
  } else if (aggregated) {
    // Grouped rows hold only the key columns: predicates run there.
    for (auto& k : sorts) k.expr = VELK_TRY(hoist_over_columns(k.expr, plan, scope, keys));
  }

  std::vector<ProjectionItem> out_items;
  for (size_t i = 0; i < items.size(); ++i) {
    if (aggregated && is_key[i]) {
      out_items.push_back(ProjectionItem{make_variable(columns[i], items[i].expr.span), columns[i]});
    } else {
      out_items.push_back(ProjectionItem{rewritten[i].clone(), columns[i]});
    }
  }

  if (projection.distinct && paging && !aggregated) {
    plan = LogicalPlan(Project{box(std::move(plan)), std::move(out_items), true, true});
    VarSet all(columns.begin(), columns.end());
    std::vector<SortKey> projected = sort_keys(projection.order_by, SortContext{name_map, all, written});
    const uint64_t hidden_before = scope.next_hidden;
    for (auto& k : projected) k.expr = VELK_TRY(hoist_over_columns(k.expr, plan, scope, all));
    plan = LogicalPlan(TopN{box(std::move(plan)), std::move(projected), skip, limit});
    if (scope.next_hidden != hidden_before) {
      // Drop the predicates' hidden results again.
      std::vector<ProjectionItem> visible;
      for (const auto& c : columns) visible.push_back(ProjectionItem{make_variable(c, projection.span), c});
      plan = LogicalPlan(Project{box(std::move(plan)), std::move(visible), false, true});
    }
  } else {
    if (!projection.order_by.empty() || paging) {
      plan = LogicalPlan(TopN{box(std::move(plan)), std::move(sorts), skip, limit});
    }
    plan = LogicalPlan(Project{box(std::move(plan)), std::move(out_items), projection.distinct, true});
  }

  replace_scope_with_columns(scope, columns);
  if (where) {
    VELK_TRY(check_expr_bound(*where, scope));
    return attach_where(std::move(plan), *where, scope);
  }
  return plan;
}

}  // namespace velk::plan::lower
