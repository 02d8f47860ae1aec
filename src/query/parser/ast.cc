#include "query/parser/ast.h"

namespace velk::ast {

namespace {
void take(Box<Expr>& b, std::vector<Expr>& out) {
  if (b) {
    out.push_back(std::move(*b));
    b = Box<Expr>();
  }
}
void take_all(std::vector<Expr>& v, std::vector<Expr>& out) {
  for (auto& e : v) out.push_back(std::move(e));
  v.clear();
}
}  // namespace

void Expr::take_children(std::vector<Expr>& out) {
  std::visit(
      [&](auto& k) {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, PropertyRef>) {
          take(k.object, out);
        } else if constexpr (std::is_same_v<T, IndexExpr>) {
          take(k.object, out);
          take(k.index, out);
        } else if constexpr (std::is_same_v<T, SliceExpr>) {
          take(k.object, out);
          take(k.from, out);
          take(k.to, out);
        } else if constexpr (std::is_same_v<T, UnaryExpr>) {
          take(k.operand, out);
        } else if constexpr (std::is_same_v<T, BinaryExpr> || std::is_same_v<T, StringMatchExpr>) {
          take(k.lhs, out);
          take(k.rhs, out);
        } else if constexpr (std::is_same_v<T, InExpr>) {
          take(k.lhs, out);
          take(k.list, out);
        } else if constexpr (std::is_same_v<T, IsNullExpr>) {
          take(k.operand, out);
        } else if constexpr (std::is_same_v<T, FunctionCall>) {
          take_all(k.args, out);
        } else if constexpr (std::is_same_v<T, ListExpr>) {
          take_all(k.items, out);
        }
      },
      kind);
}

namespace {
bool has_expr_children(const ExprKind& kind) {
  return std::visit(
      [](const auto& k) {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, PropertyRef>) {
          return static_cast<bool>(k.object);
        } else if constexpr (std::is_same_v<T, IndexExpr>) {
          return k.object || k.index;
        } else if constexpr (std::is_same_v<T, SliceExpr>) {
          return k.object || k.from || k.to;
        } else if constexpr (std::is_same_v<T, UnaryExpr> || std::is_same_v<T, IsNullExpr>) {
          return static_cast<bool>(k.operand);
        } else if constexpr (std::is_same_v<T, BinaryExpr> || std::is_same_v<T, StringMatchExpr>) {
          return k.lhs || k.rhs;
        } else if constexpr (std::is_same_v<T, InExpr>) {
          return k.lhs || k.list;
        } else if constexpr (std::is_same_v<T, FunctionCall>) {
          return !k.args.empty();
        } else if constexpr (std::is_same_v<T, ListExpr>) {
          return !k.items.empty();
        } else {
          return false;
        }
      },
      kind);
}
}  // namespace

Expr::~Expr() {
  if (!has_expr_children(kind)) return;
  std::vector<Expr> work;
  take_children(work);
  while (!work.empty()) {
    Expr e = std::move(work.back());
    work.pop_back();
    e.take_children(work);
  }
}

Span Clause::span() const {
  return std::visit(
      [](const auto& c) -> Span {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ReturnClause> || std::is_same_v<T, WithClause>) {
          return c.projection.span;
        } else if constexpr (std::is_same_v<T, DropVectorIndex>) {
          return c.index.span;
        } else {
          return c.span;
        }
      },
      kind);
}

std::string join_dotted_name(const std::vector<Ident>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('.');
    out += parts[i].name;
  }
  return out;
}

}  // namespace velk::ast
