#include "query/exec/eval.h"

#include <algorithm>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "query/exec/functions/functions.h"
#include "query/exec/values/operators.h"

namespace velk::exec::expr {

namespace {

using K = RuntimeValue::Kind;

// The evaluator converts the syntax tree's operator with a cast.
#define VELK_SAME_OP(name) static_cast<uint8_t>(ast::BinaryOp::name) == static_cast<uint8_t>(BinaryOp::name)
static_assert(VELK_SAME_OP(Add) && VELK_SAME_OP(Sub) && VELK_SAME_OP(Mul) && VELK_SAME_OP(Div) && VELK_SAME_OP(Mod) &&
              VELK_SAME_OP(Pow) && VELK_SAME_OP(And) && VELK_SAME_OP(Or) && VELK_SAME_OP(Xor) && VELK_SAME_OP(Eq) &&
              VELK_SAME_OP(Ne) && VELK_SAME_OP(Lt) && VELK_SAME_OP(Gt) && VELK_SAME_OP(Le) && VELK_SAME_OP(Ge) &&
              VELK_SAME_OP(RegexMatch),
              "ast::BinaryOp and expr::BinaryOp must list the same operators in the same order");
#undef VELK_SAME_OP

constexpr std::string_view kExistsMessage =
    "EXISTS pattern predicates require storage access \xe2\x80\x94 must be hoisted to a SemiApply operator before "
    "evaluate()";
constexpr std::string_view kPatternComprehensionMessage =
    "pattern comprehension evaluation requires storage access \xe2\x80\x94 must be hoisted to a PatternList operator "
    "before evaluate()";
constexpr std::string_view kCountStarMessage = "`*` is only valid inside `count(*)`";

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Clamps a slice bound into [0, n]; negative bounds count from the end.
size_t clamp_bound(int64_t bound, size_t n) {
  if (bound < 0) {
    int64_t from_end = static_cast<int64_t>(n) + bound;
    return from_end < 0 ? 0 : static_cast<size_t>(from_end);
  }
  return std::min(static_cast<size_t>(bound), n);
}

bool is_true(const RuntimeValue& v) {
  auto* b = v.as_bool();
  return b && *b;
}

// A copy of `row` with `name` bound to `value`, for one element of a list form.
Row inner_row(const Row& row, const ast::Ident& name, RuntimeValue value) {
  Row inner = row;
  inner.insert(name.name, std::move(value));
  return inner;
}

class Evaluator {
 public:
  Evaluator(const Params& params, EvalContext* ctx) : params_(params), ctx_(ctx) {}

  // The handlers stay out of line so this frame, paid once per tree level,
  // stays small.
  EvalResult<RuntimeValue> eval(const ast::Expr& e, const Row& row) {
    const Span span = e.span;
    switch (static_cast<Variant>(e.kind.index())) {
      case Variant::Literal: return literal(*e.as<ast::Literal>());
      case Variant::Variable: return variable(*e.as<ast::Variable>(), row);
      case Variant::Parameter: return parameter(*e.as<ast::Parameter>(), span);
      case Variant::Property: return property(*e.as<ast::PropertyRef>(), row);
      case Variant::Index: return index(*e.as<ast::IndexExpr>(), row);
      case Variant::Slice: return slice(*e.as<ast::SliceExpr>(), row);
      case Variant::Unary: return unary(*e.as<ast::UnaryExpr>(), row, span);
      case Variant::Binary: return binary(*e.as<ast::BinaryExpr>(), row, span);
      case Variant::In: return in(*e.as<ast::InExpr>(), row);
      case Variant::StringPredicate: return string_predicate(*e.as<ast::StringMatchExpr>(), row);
      case Variant::IsNull: return is_null(*e.as<ast::IsNullExpr>(), row);
      case Variant::FunctionCall: return function_call(*e.as<ast::FunctionCall>(), row, span);
      case Variant::Case: return case_(*e.as<ast::CaseExpr>(), row);
      case Variant::ExistsPattern:
      case Variant::ExistsSubquery: return fixed_error(kExistsMessage, span);
      case Variant::List: return list(*e.as<ast::ListExpr>(), row);
      case Variant::Map: return map(*e.as<ast::MapLiteral>(), row);
      case Variant::ListComprehension: return list_comprehension(*e.as<ast::ListComprehension>(), row);
      case Variant::PatternComprehension:
        return fixed_error(kPatternComprehensionMessage, span);
      case Variant::Quantifier: return quantifier(*e.as<ast::QuantifierExpr>(), row);
      case Variant::Reduce: return reduce(*e.as<ast::ReduceExpr>(), row);
      case Variant::CountStar: return fixed_error(kCountStarMessage, span);
    }
    VELK_ASSERT(false, "unknown expression variant");
    return RuntimeValue::null();
  }

 private:
  // The alternatives of ast::ExprKind, in order.
  enum class Variant : size_t {
    Literal, Variable, Parameter, Property, Index, Slice, Unary, Binary, In, StringPredicate, IsNull, FunctionCall,
    Case, ExistsPattern, ExistsSubquery, List, Map, ListComprehension, PatternComprehension, Quantifier, Reduce,
    CountStar
  };
  static_assert(std::variant_size_v<ast::ExprKind> == 22);
  static_assert(std::is_same_v<std::variant_alternative_t<21, ast::ExprKind>, ast::StarExpr>);
  static_assert(std::is_same_v<std::variant_alternative_t<13, ast::ExprKind>, ast::PatternPredicate>);

  // Children a parsed tree always has; a hand-built tree that leaves one out
  // reads it as NULL rather than crashing.
  EvalResult<RuntimeValue> eval(const ast::Box<ast::Expr>& e, const Row& row) {
    if (!e) return RuntimeValue::null();
    return eval(*e, row);
  }

  [[gnu::noinline]] static EvalResult<RuntimeValue> fixed_error(std::string_view message, Span span) {
    return std::unexpected(EvalError{std::string(message), span});
  }

  static Span span_of(const ast::Box<ast::Expr>& e) { return e ? e->span : Span{}; }

  [[gnu::noinline]] static EvalResult<RuntimeValue> literal(const ast::Literal& lit) {
    return std::visit(
        [](const auto& v) -> RuntimeValue {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, int64_t>) {
            return RuntimeValue::integer(v);
          } else if constexpr (std::is_same_v<T, double>) {
            return RuntimeValue::float_(v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            return RuntimeValue::string(v);
          } else if constexpr (std::is_same_v<T, bool>) {
            return RuntimeValue::boolean(v);
          } else {
            return RuntimeValue::null();
          }
        },
        lit.value);
  }

  [[gnu::noinline]] static EvalResult<RuntimeValue> variable(const ast::Variable& v, const Row& row) {
    if (const RuntimeValue* bound = row.get(v.ident.name)) return *bound;
    return std::unexpected(unbound_binding_error(v.ident));
  }

  [[gnu::noinline]] EvalResult<RuntimeValue> parameter(const ast::Parameter& p, Span span) const {
    if (const RuntimeValue* value = params_.get(p.name)) return *value;
    return std::unexpected(EvalError{fmt::format("parameter `${}` not provided", p.name), span});
  }

  [[gnu::noinline]] EvalResult<RuntimeValue> property(const ast::PropertyRef& p, const Row& row) {
    // A bound variable is read in place: evaluating it would copy a whole
    // node (labels and every property) to read one of them.
    if (const auto* var = p.object ? p.object->as<ast::Variable>() : nullptr) {
      if (const RuntimeValue* bound = row.get(var->ident.name)) return property_of(*bound, p.key.name);
      return std::unexpected(unbound_binding_error(var->ident));
    }
    RuntimeValue base = VELK_TRY(eval(p.object, row));
    return property_of(base, p.key.name);
  }

  [[gnu::noinline]] EvalResult<RuntimeValue> index(const ast::IndexExpr& x, const Row& row) {
    RuntimeValue base = VELK_TRY(eval(x.object, row));
    RuntimeValue idx = VELK_TRY(eval(x.index, row));
    return index_value(base, idx);
  }

  [[gnu::noinline]] EvalResult<RuntimeValue> slice(const ast::SliceExpr& s, const Row& row) {
    RuntimeValue base = VELK_TRY(eval(s.object, row));
    std::optional<RuntimeValue> from, to;
    if (s.from) from = VELK_TRY(eval(*s.from, row));
    if (s.to) to = VELK_TRY(eval(*s.to, row));
    return slice_list(base, from ? &*from : nullptr, to ? &*to : nullptr);
  }

  [[gnu::noinline]] EvalResult<RuntimeValue> unary(const ast::UnaryExpr& u, const Row& row, Span span) {
    RuntimeValue v = VELK_TRY(eval(u.operand, row));
    if (u.op == ast::UnaryOp::Neg) {
      if (auto* i = v.as_integer()) return RuntimeValue::integer(VELK_TRY(checked_neg(*i, span)));
      if (auto* f = v.as_float()) return RuntimeValue::float_(-*f);
      return RuntimeValue::null();
    }
    if (auto* b = v.as_bool()) return RuntimeValue::boolean(!*b);
    return RuntimeValue::null();
  }

  // No short-circuit: both sides are evaluated, so an error on the right
  // surfaces even when the left side alone would decide.
  [[gnu::noinline]] EvalResult<RuntimeValue> binary(const ast::BinaryExpr& b, const Row& row, Span span) {
    // Results held in place, not unwrapped: operator chains recurse through
    // here once per level, so this frame is kept small.
    auto left = eval(b.lhs, row);
    if (!left) return left;
    auto right = eval(b.rhs, row);
    if (!right) return right;
    if (b.op == ast::BinaryOp::RegexMatch && ctx_) return ctx_->regex_match(*left, *right, span);
    return eval_binary(static_cast<BinaryOp>(b.op), *left, *right, span);
  }

  [[gnu::noinline]] EvalResult<RuntimeValue> in(const ast::InExpr& x, const Row& row) {
    RuntimeValue value = VELK_TRY(eval(x.lhs, row));
    RuntimeValue list = VELK_TRY(eval(x.list, row));
    return eval_in(value, list);
  }

  [[gnu::noinline]] EvalResult<RuntimeValue> string_predicate(const ast::StringMatchExpr& s, const Row& row) {
    RuntimeValue left = VELK_TRY(eval(s.lhs, row));
    RuntimeValue right = VELK_TRY(eval(s.rhs, row));
    return eval_string_predicate(s.op, left, right);
  }

  [[gnu::noinline]] EvalResult<RuntimeValue> is_null(const ast::IsNullExpr& x, const Row& row) {
    RuntimeValue v = VELK_TRY(eval(x.operand, row));
    return RuntimeValue::boolean(v.is_null() != x.negated);
  }

  [[gnu::noinline]] EvalResult<RuntimeValue> function_call(const ast::FunctionCall& call, const Row& row, Span span) {
    // The common `id(n)` form: one bound variable is read in place, not
    // copied with all its labels and properties, and a plain lower-case
    // name is used as written.
    if (call.args.size() == 1 && call.name.size() == 1) {
      const std::string& written = call.name[0].name;
      const auto* var = call.args[0].as<ast::Variable>();
      const RuntimeValue* bound = var ? row.get(var->ident.name) : nullptr;
      if (bound && std::none_of(written.begin(), written.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
        return call_scalar_function(written, std::span<const RuntimeValue>(bound, 1), span);
      }
    }
    std::vector<RuntimeValue> args;
    args.reserve(call.args.size());
    for (const ast::Expr& a : call.args) args.push_back(VELK_TRY(eval(a, row)));
    std::string name = ascii_lower(ast::join_dotted_name(call.name));
    return call_scalar_function(name, args, span);
  }

  [[gnu::noinline]] EvalResult<RuntimeValue> case_(const ast::CaseExpr& c, const Row& row) {
    if (c.operand) {
      RuntimeValue subject = VELK_TRY(eval(*c.operand, row));
      for (const ast::CaseBranch& br : c.whens) {
        RuntimeValue when = VELK_TRY(eval(br.when, row));
        if (!subject.is_null() && !when.is_null() && RuntimeValue::cypher_eq(subject, when)) return eval(br.then, row);
      }
    } else {
      for (const ast::CaseBranch& br : c.whens) {
        RuntimeValue when = VELK_TRY(eval(br.when, row));
        if (is_true(when)) return eval(br.then, row);
      }
    }
    return eval(c.else_, row);
  }

  [[gnu::noinline]] EvalResult<RuntimeValue> list(const ast::ListExpr& l, const Row& row) {
    std::vector<RuntimeValue> items;
    items.reserve(l.items.size());
    for (const ast::Expr& item : l.items) items.push_back(VELK_TRY(eval(item, row)));
    return RuntimeValue::list(std::move(items));
  }

  [[gnu::noinline]] EvalResult<RuntimeValue> map(const ast::MapLiteral& m, const Row& row) {
    ValueMap out;
    out.reserve(m.entries.size());
    // insert replaces, so of a repeated key the later entry stays.
    for (const ast::PropertyEntry& e : m.entries) out.insert(e.key.name, VELK_TRY(eval(e.value, row)));
    return RuntimeValue::map(std::move(out));
  }

  // The list of a comprehension, quantifier or reduce: NULL stays NULL
  // (nullopt), any other non-list is an error naming `what`.
  [[gnu::noinline]] EvalResult<std::optional<std::vector<RuntimeValue>>> source_list(const ast::Box<ast::Expr>& e, const Row& row,
                                                                   std::string_view what) {
    RuntimeValue v = VELK_TRY(eval(e, row));
    if (v.is_null()) return std::optional<std::vector<RuntimeValue>>();
    if (auto* items = v.as_list_mut()) return std::optional<std::vector<RuntimeValue>>(std::move(*items));
    return std::unexpected(EvalError{fmt::format("{} requires a list, got {}", what, v.type_name()), span_of(e)});
  }

  [[gnu::noinline]] EvalResult<RuntimeValue> list_comprehension(const ast::ListComprehension& lc, const Row& row) {
    auto items = VELK_TRY(source_list(lc.list, row, "list comprehension"));
    if (!items) return RuntimeValue::null();
    if (!lc.where_ && !lc.map) return RuntimeValue::list(std::move(*items));
    std::vector<RuntimeValue> out;
    for (RuntimeValue& item : *items) {
      Row inner = inner_row(row, lc.variable, lc.map ? std::move(item) : item);
      if (lc.where_) {
        RuntimeValue keep = VELK_TRY(eval(*lc.where_, inner));
        if (!is_true(keep)) continue;
      }
      if (lc.map) {
        out.push_back(VELK_TRY(eval(*lc.map, inner)));
      } else {
        out.push_back(std::move(item));
      }
    }
    return RuntimeValue::list(std::move(out));
  }

  [[gnu::noinline]] EvalResult<RuntimeValue> quantifier(const ast::QuantifierExpr& q, const Row& row) {
    auto items = VELK_TRY(source_list(q.list, row, "list quantifier"));
    if (!items) return RuntimeValue::null();
    bool unknown = false;
    size_t trues = 0;
    for (RuntimeValue& item : *items) {
      Row inner = inner_row(row, q.variable, std::move(item));
      RuntimeValue r = VELK_TRY(eval(q.predicate, inner));
      const bool* b = r.as_bool();
      if (!b) {
        unknown = true;
        continue;
      }
      switch (q.kind) {
        case ast::QuantifierKind::All:
          if (!*b) return RuntimeValue::boolean(false);
          break;
        case ast::QuantifierKind::Any:
          if (*b) return RuntimeValue::boolean(true);
          break;
        case ast::QuantifierKind::None:
          if (*b) return RuntimeValue::boolean(false);
          break;
        case ast::QuantifierKind::Single:
          if (*b && ++trues > 1) return RuntimeValue::boolean(false);
          break;
      }
    }
    switch (q.kind) {
      case ast::QuantifierKind::All:
      case ast::QuantifierKind::None:
        return unknown ? RuntimeValue::null() : RuntimeValue::boolean(true);
      case ast::QuantifierKind::Any:
        return unknown ? RuntimeValue::null() : RuntimeValue::boolean(false);
      case ast::QuantifierKind::Single:
        // One true and an unknown could still be two.
        return unknown ? RuntimeValue::null() : RuntimeValue::boolean(trues == 1);
    }
    return RuntimeValue::null();
  }

  [[gnu::noinline]] EvalResult<RuntimeValue> reduce(const ast::ReduceExpr& r, const Row& row) {
    // The list comes first: a NULL list leaves the initial value unevaluated.
    auto items = VELK_TRY(source_list(r.list, row, "reduce()"));
    if (!items) return RuntimeValue::null();
    RuntimeValue acc = VELK_TRY(eval(r.init, row));
    for (RuntimeValue& item : *items) {
      Row inner = inner_row(row, r.accumulator, std::move(acc));
      // Bound second, so the element wins when both names are the same.
      inner.insert(r.variable.name, std::move(item));
      acc = VELK_TRY(eval(r.expr, inner));
    }
    return acc;
  }

  const Params& params_;
  EvalContext* ctx_;
};

}  // namespace

EvalError unbound_binding_error(const ast::Ident& ident) {
  return EvalError{fmt::format("binding `{}` not bound", ident.name), ident.span};
}

RuntimeValue property_of(const RuntimeValue& value, std::string_view key) {
  const ValueMap* props = nullptr;
  if (auto* m = value.as_map()) {
    props = m;
  } else if (auto* n = value.as_node()) {
    if (key == "_id") return RuntimeValue::string(n->id.to_string());
    props = &n->properties;
  } else if (auto* r = value.as_rel()) {
    if (key == "_id") return RuntimeValue::string(fmt::format("{}:{}", r->src.to_string(), r->dst.to_string()));
    props = &r->properties;
  }
  if (!props) return RuntimeValue::null();
  const RuntimeValue* v = props->get(key);
  return v ? *v : RuntimeValue::null();
}

RuntimeValue index_value(const RuntimeValue& base, const RuntimeValue& index) {
  if (auto* items = base.as_list()) {
    auto* i = index.as_integer();
    if (!i) return RuntimeValue::null();
    const int64_t n = static_cast<int64_t>(items->size());
    const int64_t pos = *i < 0 ? *i + n : *i;
    if (pos < 0 || pos >= n) return RuntimeValue::null();
    return (*items)[static_cast<size_t>(pos)];
  }
  // A string subscript of a map, node or relationship reads the key as `.`
  // would.
  if (base.as_map() || base.as_node() || base.as_rel()) {
    auto* key = index.as_string();
    if (!key) return RuntimeValue::null();
    return property_of(base, *key);
  }
  return RuntimeValue::null();
}

RuntimeValue slice_list(const RuntimeValue& base, const RuntimeValue* from, const RuntimeValue* to) {
  auto* items = base.as_list();
  if (!items) return RuntimeValue::null();
  const size_t n = items->size();
  const int64_t* f = from ? from->as_integer() : nullptr;
  const int64_t* t = to ? to->as_integer() : nullptr;
  const size_t start = f ? clamp_bound(*f, n) : 0;
  const size_t end = t ? clamp_bound(*t, n) : n;
  if (start >= end) return RuntimeValue::list({});
  return RuntimeValue::list(std::vector<RuntimeValue>(items->begin() + static_cast<ptrdiff_t>(start),
                                                      items->begin() + static_cast<ptrdiff_t>(end)));
}

RuntimeValue eval_in(const RuntimeValue& value, const RuntimeValue& list) {
  auto* items = list.as_list();
  if (!items) return RuntimeValue::null();
  // Nothing is in the empty list, not even NULL.
  if (items->empty()) return RuntimeValue::boolean(false);
  bool unknown = false;
  for (const RuntimeValue& item : *items) {
    std::optional<bool> e = RuntimeValue::equals(value, item);
    if (!e) {
      unknown = true;
    } else if (*e) {
      return RuntimeValue::boolean(true);
    }
  }
  return unknown ? RuntimeValue::null() : RuntimeValue::boolean(false);
}

RuntimeValue eval_string_predicate(ast::StringOp kind, const RuntimeValue& left, const RuntimeValue& right) {
  auto* l = left.as_string();
  auto* r = right.as_string();
  if (!l || !r) return RuntimeValue::null();
  std::string_view a = *l, b = *r;
  switch (kind) {
    case ast::StringOp::StartsWith: return RuntimeValue::boolean(a.starts_with(b));
    case ast::StringOp::EndsWith: return RuntimeValue::boolean(a.ends_with(b));
    case ast::StringOp::Contains: return RuntimeValue::boolean(a.find(b) != std::string_view::npos);
  }
  return RuntimeValue::null();
}

EvalResult<RuntimeValue> evaluate(const ast::Expr& expr, const Row& row, const Params& params) {
  return Evaluator(params, nullptr).eval(expr, row);
}

EvalResult<RuntimeValue> evaluate(const ast::Expr& expr, const Row& row, const Params& params, EvalContext& ctx) {
  return Evaluator(params, &ctx).eval(expr, row);
}

ExecResult<RuntimeValue> evaluate_for_row(const ast::Expr& expr, const Row& row, const Params& params,
                                          EvalContext& ctx) {
  auto v = evaluate(expr, row, params, ctx);
  if (!v) return std::unexpected(ExecError(std::move(v.error())));
  return std::move(*v);
}

RowFn bind_expression(const ast::Expr& expr, const Params& params) {
  auto ctx = std::make_shared<EvalContext>();
  return [&expr, &params, ctx](const Row& row) { return evaluate_for_row(expr, row, params, *ctx); };
}

walker::SortKeyFn bind_sort_keys(std::vector<const ast::Expr*> keys, const Params& params) {
  auto ctx = std::make_shared<EvalContext>();
  return [keys = std::move(keys), &params, ctx](const Row& row) -> ExecResult<std::vector<RuntimeValue>> {
    std::vector<RuntimeValue> values;
    values.reserve(keys.size());
    for (const ast::Expr* k : keys) values.push_back(VELK_TRY(evaluate_for_row(*k, row, params, *ctx)));
    return values;
  };
}

}  // namespace velk::exec::expr
