#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "query/parser/ast.h"

// Small builders and walks over syntax-tree expressions shared by lowering and
// the plan helpers.
namespace velk::plan {

using ast::Expr;
using ast::Span;

Expr make_variable(std::string name, Span span);
Expr make_property(Expr base, std::string key, Span key_span, Span span);
Expr make_binary(ast::BinaryOp op, Expr lhs, Expr rhs, Span span);
Expr make_call(std::string name, std::vector<Expr> args, Span span);
Expr make_string(std::string text, Span span);

// Structural equality that ignores source spans.
bool same_expr_shape(const Expr& a, const Expr& b);

// Calls `f` on every expression directly owned by `e`, in source order,
// including those inside patterns, comprehensions and subqueries.
void for_each_child(const Expr& e, const std::function<void(const Expr&)>& f);

// Calls `f` on every expression owned by a pattern (its property values).
void for_each_pattern_expr(const ast::PatternChain& chain, const std::function<void(const Expr&)>& f);
// Adds the variables a pattern names (nodes and relationships).
void pattern_variables(const ast::PatternChain& chain, std::vector<std::string>& out);

}  // namespace velk::plan
