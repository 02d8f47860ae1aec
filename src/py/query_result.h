#pragma once

#include "py/pyapi.h"
#include "query/run_cypher.h"

namespace velk::py {

// The QueryResult type, created on first use.
PyTypeObject* query_result_type();

// A new QueryResult that takes the statement's columns and rows as they
// are; values become Python objects only when asked for. Null with the
// Python error set.
PyObject* new_query_result(query::CypherOutput output);

}  // namespace velk::py
