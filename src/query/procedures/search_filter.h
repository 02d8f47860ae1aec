#pragma once

// The `filter` option of the search procedures: the predicate over `node`
// the searches evaluate on candidates, and the equality terms an index can
// test before scoring. Terms are also taken from a WHERE predicate for the
// executor's vector top-k path.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "query/procedures/procedure_output.h"
#include "query/procedures/search_args.h"

namespace velk::procedure {

// No predicate when `filter` is absent; otherwise the AND of one condition
// per property, in key order, or the first error met.
ExecResult<std::optional<ast::Expr>> parse_filter_map(const RuntimeValue* filter);

// The equality terms of a filter that parsed; what cannot be used is left
// out, so the terms only ever let through a superset of the predicate.
std::vector<SearchFilterTerm> filter_terms_from_map(const RuntimeValue* filter);

// The values when every element is a string or a boolean.
std::optional<std::vector<Value>> filter_values_from_list(std::span<const RuntimeValue> items);

// Appends the terms of the AND tree of `predicate` over `variable`.
void filter_terms_from_predicate(const ast::Expr& predicate, std::string_view variable, const Params& params,
                                 std::vector<SearchFilterTerm>& out);

// The value of a literal, a parameter, or a list of them.
std::optional<RuntimeValue> eval_constant_expression(const ast::Expr& expr, const Params& params);

// parse_filter_map, then the terms and the property names of the map.
ExecResult<SearchFilter> read_search_filter(const RuntimeValue* filter);

}  // namespace velk::procedure
