#pragma once

// What every procedure shares: its argument errors, the reading of list and
// vector arguments, and the YIELD projection of its result rows.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/exec/query_error.h"
#include "query/exec/values/value.h"
#include "query/parser/ast.h"

namespace velk::procedure {

using exec::ExecError;
using exec::ExecResult;
using exec::Params;
using exec::Row;
using exec::RuntimeValue;

using YieldItems = std::vector<std::pair<std::string, std::string>>;

// An evaluation error with an empty span: the form of every argument error.
ExecError argument_error(std::string message);

// Option names and texts compare after ASCII lower-casing only.
std::string ascii_lower(std::string_view s);

// An argument expression evaluated against an empty row and the query
// parameters; its error is returned unchanged.
ExecResult<RuntimeValue> evaluate_argument(const ast::Expr& arg, const Params& params);

// The strings of a non-empty list of strings only.
std::optional<std::vector<std::string>> string_list_argument(const RuntimeValue& value);

// f32 components of a list of numbers, a vector or an int8 vector.
std::optional<std::vector<float>> vector_from_value(const RuntimeValue& value);

// Binds each YIELD item's variable to its column (every column under its own
// name without items). Every item is checked before any row is built.
ExecResult<std::vector<Row>> project_yield(std::string_view procedure, const std::vector<std::string>& columns,
                                           const YieldItems& yields, std::vector<std::vector<RuntimeValue>> rows);

}  // namespace velk::procedure
