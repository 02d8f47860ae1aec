#pragma once

// Cypher query values to Python objects and Python parameters to query
// values. These differ from the stored-value conversions: nodes and
// relationships become "_kind" dicts, and parameters accept dates,
// nested lists and maps. Every function runs with the interpreter lock held.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "py/pyapi.h"
#include "query/exec/result_table.h"
#include "query/exec/values/value.h"

namespace velk::py {

// A new reference, or null with the Python error set.
PyObject* runtime_value_to_py(const exec::RuntimeValue& value);

// One dict for row `row` of `table`: each column's value keyed by its name
// in `keys` (str objects, one per column), in column order.
// A result cell as Python reads it: the same object as its value would give.
PyObject* table_cell_to_py(const exec::ResultTable::Cell& cell);
PyObject* table_row_to_dict(const exec::ResultTable& table, size_t row, std::span<PyObject* const> keys);

// A dict (checked by the caller) of parameters; nothing with the first
// conversion error set.
std::optional<exec::Params> params_from_dict(PyObject* dict);

}  // namespace velk::py
