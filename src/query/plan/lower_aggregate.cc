// Recognition of aggregate calls and their extraction out of projection items.
#include <fmt/format.h>

#include <type_traits>

#include "query/plan/expr_util.h"
#include "query/plan/lower.h"

namespace velk::plan::lower {

namespace {

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::unexpected<LowerError> arity_error(std::string message, Span span) {
  return lower_fail(LowerErrorKind::InvalidPattern, std::move(message), span);
}

// Rewrites the children that aggregate extraction looks into, in place:
// `rewrite` takes a child by reference, so a tall tree is walked once
// rather than copied at every level.
template <class F>
LowerResult<void> rewrite_children(Expr& e, F&& rewrite) {
  auto one = [&](ast::Box<Expr>& b) -> LowerResult<void> {
    if (b) VELK_TRY(rewrite(*b));
    return {};
  };
  return std::visit(
      [&](auto& k) -> LowerResult<void> {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, ast::PropertyRef>) {
          return one(k.object);
        } else if constexpr (std::is_same_v<T, ast::IndexExpr>) {
          VELK_TRY(one(k.object));
          return one(k.index);
        } else if constexpr (std::is_same_v<T, ast::SliceExpr>) {
          VELK_TRY(one(k.object));
          VELK_TRY(one(k.from));
          return one(k.to);
        } else if constexpr (std::is_same_v<T, ast::UnaryExpr> || std::is_same_v<T, ast::IsNullExpr>) {
          return one(k.operand);
        } else if constexpr (std::is_same_v<T, ast::BinaryExpr> || std::is_same_v<T, ast::StringMatchExpr>) {
          VELK_TRY(one(k.lhs));
          return one(k.rhs);
        } else if constexpr (std::is_same_v<T, ast::InExpr>) {
          VELK_TRY(one(k.lhs));
          return one(k.list);
        } else if constexpr (std::is_same_v<T, ast::FunctionCall>) {
          for (auto& a : k.args) VELK_TRY(rewrite(a));
        } else if constexpr (std::is_same_v<T, ast::CaseExpr>) {
          VELK_TRY(one(k.operand));
          for (auto& w : k.whens) {
            VELK_TRY(one(w.when));
            VELK_TRY(one(w.then));
          }
          return one(k.else_);
        } else if constexpr (std::is_same_v<T, ast::ListExpr>) {
          for (auto& a : k.items) VELK_TRY(rewrite(a));
        } else if constexpr (std::is_same_v<T, ast::MapLiteral>) {
          for (auto& en : k.entries) VELK_TRY(one(en.value));
        } else if constexpr (std::is_same_v<T, ast::ListComprehension> || std::is_same_v<T, ast::QuantifierExpr>) {
          // The list is read once per row; the body runs per element.
          return one(k.list);
        } else if constexpr (std::is_same_v<T, ast::ReduceExpr>) {
          VELK_TRY(one(k.init));
          return one(k.list);
        }
        return {};
      },
      e.kind);
}

}  // namespace

LowerResult<std::optional<AggregateCall>> aggregate_call(const Expr& e) {
  const auto* call = e.as<ast::FunctionCall>();
  if (!call) return std::optional<AggregateCall>();
  std::string written = ast::join_dotted_name(call->name);
  std::string name = ascii_lower(written);
  const auto& args = call->args;
  bool distinct = call->distinct;
  auto single = [&]() -> LowerResult<Expr> {
    if (args.size() != 1) return arity_error(fmt::format("{} takes exactly 1 argument", written), e.span);
    return args.front().clone();
  };
  auto pair = [&](bool continuous) -> LowerResult<std::optional<AggregateCall>> {
    if (args.size() != 2) return arity_error(fmt::format("{} takes exactly 2 arguments", written), e.span);
    return AggregateCall{AggregateCall::Percentile{args[0].clone(), args[1].clone(), continuous}};
  };
  if (name == "count") {
    if (args.size() > 1) return arity_error("count takes 0 or 1 argument", e.span);
    AggregateCall::Count c{std::nullopt, distinct};
    if (!args.empty() && !args.front().as<ast::StarExpr>()) c.expr = args.front().clone();
    return AggregateCall{std::move(c)};
  }
  if (name == "sum") return AggregateCall{AggregateCall::Sum{VELK_TRY(single()), distinct}};
  if (name == "avg") return AggregateCall{AggregateCall::Avg{VELK_TRY(single()), distinct}};
  if (name == "min") return AggregateCall{AggregateCall::Min{VELK_TRY(single())}};
  if (name == "max") return AggregateCall{AggregateCall::Max{VELK_TRY(single())}};
  if (name == "collect") return AggregateCall{AggregateCall::Collect{VELK_TRY(single()), distinct}};
  if (name == "stdev") return AggregateCall{AggregateCall::StDev{VELK_TRY(single()), distinct, false}};
  if (name == "stdevp") return AggregateCall{AggregateCall::StDev{VELK_TRY(single()), distinct, true}};
  if (name == "percentilecont") return pair(true);
  if (name == "percentiledisc") return pair(false);
  return std::optional<AggregateCall>();
}

namespace {

LowerResult<void> split_inner(Expr& e, std::vector<AggregateItem>& aggregates) {
  if (auto call = VELK_TRY(aggregate_call(e))) {
    for (const Expr& arg : e.as<ast::FunctionCall>()->args) VELK_TRY(refuse_aggregates(arg));
    std::string alias = fmt::format("__agg{}", aggregates.size());
    aggregates.push_back(AggregateItem{alias, std::move(*call)});
    e = make_variable(std::move(alias), e.span);
    return {};
  }
  return rewrite_children(e, [&](Expr& c) { return split_inner(c, aggregates); });
}

}  // namespace

const Expr* find_aggregate_call(const Expr& e) {
  if (const auto* call = e.as<ast::FunctionCall>()) {
    const std::string name = ascii_lower(ast::join_dotted_name(call->name));
    for (std::string_view a : {"count", "sum", "avg", "min", "max", "collect", "stdev", "stdevp", "percentilecont",
                               "percentiledisc"}) {
      if (name == a) return &e;
    }
  }
  const Expr* found = nullptr;
  for_each_child(e, [&](const Expr& c) {
    if (!found) found = find_aggregate_call(c);
  });
  return found;
}

LowerResult<void> refuse_aggregates(const Expr& e) {
  if (const Expr* agg = find_aggregate_call(e)) {
    return lower_fail(LowerErrorKind::InvalidPattern,
                      fmt::format("aggregate function `{}` is not allowed here: aggregates belong in RETURN or WITH "
                                  "items, outside WHERE, write clauses, comprehension bodies and other aggregates",
                                  ast::join_dotted_name(agg->as<ast::FunctionCall>()->name)),
                      agg->span);
  }
  return {};
}

LowerResult<Expr> split_aggregates(const Expr& e, std::vector<AggregateItem>& aggregates) {
  Expr out = e.clone();
  VELK_TRY(split_inner(out, aggregates));
  // What extraction left behind sits where it would run per element.
  VELK_TRY(refuse_aggregates(out));
  return out;
}

namespace {

void replace_keys_in_place(Expr& e, const std::vector<std::pair<const Expr*, std::string>>& keys) {
  for (const auto& [key, column] : keys) {
    // Constants stay themselves.
    if (!e.as<ast::Literal>() && same_expr_shape(e, *key)) {
      e = make_variable(column, e.span);
      return;
    }
  }
  auto done = rewrite_children(e, [&](Expr& c) -> LowerResult<void> {
    replace_keys_in_place(c, keys);
    return {};
  });
  (void)done;  // nothing in the walk fails
}

}  // namespace

Expr replace_grouping_keys(const Expr& e, const std::vector<std::pair<const Expr*, std::string>>& keys) {
  Expr out = e.clone();
  replace_keys_in_place(out, keys);
  return out;
}

bool references_aggregate(const Expr& e) {
  if (const auto* v = e.as<ast::Variable>()) {
    return v->ident.name.size() >= 5 && v->ident.name.compare(0, 5, "__agg") == 0;
  }
  bool found = false;
  auto look = [&](const ast::Box<Expr>& b) { found = found || (b && references_aggregate(*b)); };
  std::visit(
      [&](const auto& k) {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, ast::PropertyRef>) {
          look(k.object);
        } else if constexpr (std::is_same_v<T, ast::IndexExpr>) {
          look(k.object);
          look(k.index);
        } else if constexpr (std::is_same_v<T, ast::SliceExpr>) {
          look(k.object);
          look(k.from);
          look(k.to);
        } else if constexpr (std::is_same_v<T, ast::UnaryExpr> || std::is_same_v<T, ast::IsNullExpr>) {
          look(k.operand);
        } else if constexpr (std::is_same_v<T, ast::BinaryExpr> || std::is_same_v<T, ast::StringMatchExpr>) {
          look(k.lhs);
          look(k.rhs);
        } else if constexpr (std::is_same_v<T, ast::InExpr>) {
          look(k.lhs);
          look(k.list);
        } else if constexpr (std::is_same_v<T, ast::FunctionCall>) {
          for (const auto& a : k.args) found = found || references_aggregate(a);
        } else if constexpr (std::is_same_v<T, ast::CaseExpr>) {
          look(k.operand);
          for (const auto& w : k.whens) {
            look(w.when);
            look(w.then);
          }
          look(k.else_);
        } else if constexpr (std::is_same_v<T, ast::ListExpr>) {
          for (const auto& a : k.items) found = found || references_aggregate(a);
        } else if constexpr (std::is_same_v<T, ast::MapLiteral>) {
          for (const auto& en : k.entries) look(en.value);
        } else if constexpr (std::is_same_v<T, ast::ListComprehension> || std::is_same_v<T, ast::QuantifierExpr>) {
          look(k.list);
        } else if constexpr (std::is_same_v<T, ast::ReduceExpr>) {
          look(k.init);
          look(k.list);
        }
      },
      e.kind);
  return found;
}

}  // namespace velk::plan::lower
