#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "query/exec/eval_context.h"
#include "query/exec/values/ordering.h"
#include "query/exec/query_error.h"
#include "query/exec/values/value.h"
#include "query/parser/ast.h"

namespace velk::exec::expr {

// The value of `expr` for one row. Reads the row and the parameters, never
// storage: pattern predicates, EXISTS and pattern comprehensions must have
// been turned into plan operators before they get here.
EvalResult<RuntimeValue> evaluate(const ast::Expr& expr, const Row& row, const Params& params);
// The same, reusing `ctx` (compiled patterns) across calls.
EvalResult<RuntimeValue> evaluate(const ast::Expr& expr, const Row& row, const Params& params, EvalContext& ctx);

// The pieces of evaluation; each gives NULL for operands it cannot use.
RuntimeValue property_of(const RuntimeValue& value, std::string_view key);
RuntimeValue index_value(const RuntimeValue& base, const RuntimeValue& index);
// An absent bound is a null pointer.
RuntimeValue slice_list(const RuntimeValue& base, const RuntimeValue* from, const RuntimeValue* to);
RuntimeValue eval_in(const RuntimeValue& value, const RuntimeValue& list);
RuntimeValue eval_string_predicate(ast::StringOp kind, const RuntimeValue& left, const RuntimeValue& right);
EvalError unbound_binding_error(const ast::Ident& ident);

// Row-level forms for the executor's operators: an evaluation failure becomes
// the query error carrying it.
ExecResult<RuntimeValue> evaluate_for_row(const ast::Expr& expr, const Row& row, const Params& params,
                                          EvalContext& ctx);

using RowFn = std::function<ExecResult<RuntimeValue>(const Row&)>;
// A callable for the callback-taking operators (projections, grouping keys,
// aggregate arguments). Borrows `expr` and `params`, which must outlive it;
// copies of it share one context.
RowFn bind_expression(const ast::Expr& expr, const Params& params);
// All sort keys of one row, in key order. Borrows like `bind_expression`.
walker::SortKeyFn bind_sort_keys(std::vector<const ast::Expr*> keys, const Params& params);

}  // namespace velk::exec::expr
