#pragma once

// Result columns written straight into Arrow buffers, for to_arrow().

#include <string>
#include <vector>

#include "py/pyapi.h"
#include "query/exec/values/value.h"

namespace velk::py {

// The column `name` of `rows` as a pyarrow Array built from buffers, when
// every cell is NULL or of one kind whose Python values pyarrow would infer
// as one type: Integer (int64), Float (double), Bool (bool) or String
// (utf8, valid and within 32-bit offsets). Null without an error set when
// the column is anything else (pyarrow.array then infers it from the Python
// values); null with the error set when pyarrow fails.
PyRef typed_arrow_column(PyObject* pyarrow, const std::vector<exec::Row>& rows, const std::string& name);

}  // namespace velk::py
