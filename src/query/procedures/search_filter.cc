#include "query/procedures/search_filter.h"

#include <fmt/format.h>

#include "query/exec/eval.h"
#include "query/plan/expr_util.h"

namespace velk::procedure {

namespace {

using ast::BinaryOp;
using ast::Expr;

constexpr std::string_view kNotMap = "`filter` must be a map of property \u2192 value or { op: value }";
constexpr std::string_view kEmpty = "`filter` must not be empty";
constexpr std::string_view kNoOperator =
    "`filter` `{}`: a condition map needs at least one operator (eq|ne|gt|gte|lt|lte|in)";
constexpr std::string_view kInNotList = "`filter` `{}.in` must be a list";
constexpr std::string_view kUnknownOperator = "`filter` `{}`: unknown operator `{}` (eq|ne|gt|gte|lt|lte|in)";
constexpr std::string_view kNull =
    "`filter` values cannot be null (a null comparison matches no rows); omit the key instead";
constexpr std::string_view kNotScalar = "`filter` values must be scalars (string/number/bool) or lists of them";

ExecResult<Expr> literal(const RuntimeValue& value) {
  if (value.is_null()) return std::unexpected(argument_error(std::string(kNull)));
  if (const bool* b = value.as_bool()) return Expr(ast::Literal{*b}, {});
  if (const int64_t* i = value.as_integer()) return Expr(ast::Literal{*i}, {});
  if (const double* f = value.as_float()) return Expr(ast::Literal{*f}, {});
  if (const std::string* s = value.as_string()) return Expr(ast::Literal{*s}, {});
  if (const auto* items = value.as_list()) {
    ast::ListExpr list;
    list.items.reserve(items->size());
    for (const auto& item : *items) list.items.push_back(VELK_TRY(literal(item)));
    return Expr(std::move(list), {});
  }
  return std::unexpected(argument_error(std::string(kNotScalar)));
}

Expr access(const std::string& property) {
  return plan::make_property(plan::make_variable("node", {}), property, {}, {});
}

Expr in_list(const std::string& property, Expr list) {
  return Expr(ast::InExpr{ast::Box<Expr>(access(property)), ast::Box<Expr>(std::move(list))}, {});
}

Expr conjoin(std::optional<Expr> acc, Expr next) {
  if (!acc) return next;
  return plan::make_binary(BinaryOp::And, std::move(*acc), std::move(next), {});
}

std::optional<BinaryOp> comparison(std::string_view op) {
  if (op == "eq") return BinaryOp::Eq;
  if (op == "ne") return BinaryOp::Ne;
  if (op == "gt") return BinaryOp::Gt;
  if (op == "gte") return BinaryOp::Ge;
  if (op == "lt") return BinaryOp::Lt;
  if (op == "lte") return BinaryOp::Le;
  return std::nullopt;
}

ExecResult<Expr> condition_map(const std::string& property, const exec::ValueMap& ops) {
  if (ops.empty()) return std::unexpected(argument_error(fmt::format(kNoOperator, property)));
  std::optional<Expr> acc;
  for (const auto& [key, value] : ops) {
    const std::string op = ascii_lower(key);
    if (op == "in") {
      if (!value.as_list()) return std::unexpected(argument_error(fmt::format(kInNotList, property)));
      acc = conjoin(std::move(acc), in_list(property, VELK_TRY(literal(value))));
    } else if (auto cmp = comparison(op)) {
      acc = conjoin(std::move(acc), plan::make_binary(*cmp, access(property), VELK_TRY(literal(value)), {}));
    } else {
      return std::unexpected(argument_error(fmt::format(kUnknownOperator, property, op)));
    }
  }
  return std::move(*acc);
}

std::optional<Value> term_value(const RuntimeValue& value) {
  if (const std::string* s = value.as_string()) return Value::str(*s);
  if (const bool* b = value.as_bool()) return Value::boolean(*b);
  return std::nullopt;
}

// `v.p` applied directly to the variable: p.
const std::string* access_of(const Expr& e, std::string_view variable) {
  const auto* ref = e.as<ast::PropertyRef>();
  if (!ref) return nullptr;
  const auto* var = ref->object->as<ast::Variable>();
  if (!var || var->ident.name != variable) return nullptr;
  return &ref->key.name;
}

}  // namespace

ExecResult<std::optional<Expr>> parse_filter_map(const RuntimeValue* filter) {
  if (!filter) return std::optional<Expr>();
  const auto* map = filter->as_map();
  if (!map) return std::unexpected(argument_error(std::string(kNotMap)));
  if (map->empty()) return std::unexpected(argument_error(std::string(kEmpty)));
  std::optional<Expr> acc;
  for (const auto& [property, value] : *map) {
    if (value.as_list()) {
      acc = conjoin(std::move(acc), in_list(property, VELK_TRY(literal(value))));
    } else if (const auto* ops = value.as_map()) {
      acc = conjoin(std::move(acc), VELK_TRY(condition_map(property, *ops)));
    } else {
      acc = conjoin(std::move(acc), plan::make_binary(BinaryOp::Eq, access(property), VELK_TRY(literal(value)), {}));
    }
  }
  return acc;
}

std::optional<std::vector<Value>> filter_values_from_list(std::span<const RuntimeValue> items) {
  std::vector<Value> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    auto v = term_value(item);
    if (!v) return std::nullopt;
    out.push_back(std::move(*v));
  }
  return out;
}

std::vector<SearchFilterTerm> filter_terms_from_map(const RuntimeValue* filter) {
  std::vector<SearchFilterTerm> terms;
  const auto* map = filter ? filter->as_map() : nullptr;
  if (!map) return terms;
  auto add_list = [&](const std::string& property, const RuntimeValue& value) {
    if (const auto* items = value.as_list()) {
      if (auto values = filter_values_from_list(*items)) terms.push_back({property, std::move(*values)});
    }
  };
  for (const auto& [property, value] : *map) {
    if (auto v = term_value(value)) {
      terms.push_back({property, {std::move(*v)}});
    } else if (value.as_list()) {
      add_list(property, value);
    } else if (const auto* ops = value.as_map()) {
      for (const auto& [key, operand] : *ops) {
        if (key.size() != 2) continue;
        const std::string op = ascii_lower(key);
        if (op == "eq") {
          if (auto v = term_value(operand)) terms.push_back({property, {std::move(*v)}});
        } else if (op == "in") {
          add_list(property, operand);
        }
      }
    }
  }
  return terms;
}

std::optional<RuntimeValue> eval_constant_expression(const Expr& expr, const Params& params) {
  auto constant_item = [](const Expr& e) { return e.as<ast::Literal>() || e.as<ast::Parameter>(); };
  bool constant = constant_item(expr);
  if (const auto* list = expr.as<ast::ListExpr>()) {
    constant = true;
    for (const auto& item : list->items) constant = constant && constant_item(item);
  }
  if (!constant) return std::nullopt;
  auto value = exec::expr::evaluate(expr, Row{}, params);
  if (!value) return std::nullopt;
  return std::move(*value);
}

void filter_terms_from_predicate(const Expr& predicate, std::string_view variable, const Params& params,
                                 std::vector<SearchFilterTerm>& out) {
  if (const auto* bin = predicate.as<ast::BinaryExpr>()) {
    if (bin->op == BinaryOp::And) {
      filter_terms_from_predicate(*bin->lhs, variable, params, out);
      filter_terms_from_predicate(*bin->rhs, variable, params, out);
      return;
    }
    if (bin->op != BinaryOp::Eq) return;
    auto try_side = [&](const Expr& prop, const Expr& other) {
      const std::string* p = access_of(prop, variable);
      if (!p) return false;
      auto value = eval_constant_expression(other, params);
      auto v = value ? term_value(*value) : std::nullopt;
      if (!v) return false;
      out.push_back({*p, {std::move(*v)}});
      return true;
    };
    if (!try_side(*bin->lhs, *bin->rhs)) try_side(*bin->rhs, *bin->lhs);
    return;
  }
  if (const auto* in = predicate.as<ast::InExpr>()) {
    const std::string* p = access_of(*in->lhs, variable);
    if (!p) return;
    auto value = eval_constant_expression(*in->list, params);
    const auto* items = value ? value->as_list() : nullptr;
    if (!items) return;
    if (auto values = filter_values_from_list(*items)) out.push_back({*p, std::move(*values)});
  }
}

ExecResult<SearchFilter> read_search_filter(const RuntimeValue* filter) {
  SearchFilter out;
  out.predicate = VELK_TRY(parse_filter_map(filter));
  out.terms = filter_terms_from_map(filter);
  if (const auto* map = filter ? filter->as_map() : nullptr) {
    for (const auto& [property, value] : *map) out.properties.push_back(property);
  }
  return out;
}

}  // namespace velk::procedure
