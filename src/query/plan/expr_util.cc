#include "query/plan/expr_util.h"

#include <type_traits>

namespace velk::plan {

Expr make_variable(std::string name, Span span) {
  return Expr(ast::Variable{ast::Ident{std::move(name), span, false}}, span);
}

Expr make_property(Expr base, std::string key, Span key_span, Span span) {
  return Expr(ast::PropertyRef{ast::Box<Expr>(std::move(base)), ast::Ident{std::move(key), key_span, false}, span},
              span);
}

Expr make_binary(ast::BinaryOp op, Expr lhs, Expr rhs, Span span) {
  return Expr(ast::BinaryExpr{op, ast::Box<Expr>(std::move(lhs)), ast::Box<Expr>(std::move(rhs))}, span);
}

Expr make_call(std::string name, std::vector<Expr> args, Span span) {
  ast::FunctionCall call;
  call.name.push_back(ast::Ident{std::move(name), span, false});
  call.name_span = span;
  call.args = std::move(args);
  return Expr(std::move(call), span);
}

Expr make_string(std::string text, Span span) {
  return Expr(ast::Literal{std::move(text)}, span);
}

// The rendering carries every field that matters for evaluation and none of
// the spans, so equal texts mean equal shapes.
bool same_expr_shape(const Expr& a, const Expr& b) {
  return a.kind.index() == b.kind.index() && a.to_string() == b.to_string();
}

void for_each_pattern_expr(const ast::PatternChain& chain, const std::function<void(const Expr&)>& f) {
  auto props = [&](const ast::PropertySource& p) {
    if (auto* m = std::get_if<ast::MapLiteral>(&p.value)) {
      for (const auto& e : m->entries) {
        if (e.value) f(*e.value);
      }
    }
  };
  props(chain.start.properties);
  for (const auto& s : chain.steps) {
    props(s.relationship.properties);
    props(s.node.properties);
  }
}

void pattern_variables(const ast::PatternChain& chain, std::vector<std::string>& out) {
  if (chain.start.variable) out.push_back(chain.start.variable->name);
  for (const auto& s : chain.steps) {
    if (s.relationship.variable) out.push_back(s.relationship.variable->name);
    if (s.node.variable) out.push_back(s.node.variable->name);
  }
}

void for_each_child(const Expr& e, const std::function<void(const Expr&)>& f) {
  auto box = [&](const ast::Box<Expr>& b) {
    if (b) f(*b);
  };
  std::visit(
      [&](const auto& k) {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, ast::PropertyRef>) {
          box(k.object);
        } else if constexpr (std::is_same_v<T, ast::IndexExpr>) {
          box(k.object);
          box(k.index);
        } else if constexpr (std::is_same_v<T, ast::SliceExpr>) {
          box(k.object);
          box(k.from);
          box(k.to);
        } else if constexpr (std::is_same_v<T, ast::UnaryExpr> || std::is_same_v<T, ast::IsNullExpr>) {
          box(k.operand);
        } else if constexpr (std::is_same_v<T, ast::BinaryExpr> || std::is_same_v<T, ast::StringMatchExpr>) {
          box(k.lhs);
          box(k.rhs);
        } else if constexpr (std::is_same_v<T, ast::InExpr>) {
          box(k.lhs);
          box(k.list);
        } else if constexpr (std::is_same_v<T, ast::FunctionCall>) {
          for (const auto& a : k.args) f(a);
        } else if constexpr (std::is_same_v<T, ast::CaseExpr>) {
          box(k.operand);
          for (const auto& w : k.whens) {
            box(w.when);
            box(w.then);
          }
          box(k.else_);
        } else if constexpr (std::is_same_v<T, ast::ListExpr>) {
          for (const auto& a : k.items) f(a);
        } else if constexpr (std::is_same_v<T, ast::MapLiteral>) {
          for (const auto& en : k.entries) box(en.value);
        } else if constexpr (std::is_same_v<T, ast::ListComprehension>) {
          box(k.list);
          box(k.where_);
          box(k.map);
        } else if constexpr (std::is_same_v<T, ast::QuantifierExpr>) {
          box(k.list);
          box(k.predicate);
        } else if constexpr (std::is_same_v<T, ast::ReduceExpr>) {
          box(k.init);
          box(k.list);
          box(k.expr);
        } else if constexpr (std::is_same_v<T, ast::PatternPredicate>) {
          for_each_pattern_expr(k.chain, f);
        } else if constexpr (std::is_same_v<T, ast::PatternComprehension>) {
          for_each_pattern_expr(k.chain, f);
          box(k.where_);
          box(k.map);
        } else if constexpr (std::is_same_v<T, ast::ExistsSubquery>) {
          for (const auto& p : k.match.patterns) for_each_pattern_expr(p.chain, f);
          box(k.match.where_);
        }
      },
      e.kind);
}

}  // namespace velk::plan
