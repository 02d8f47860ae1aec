#pragma once

#include "py/pyapi.h"

namespace velk::py {

// The QueryResult type, created on first use. Its state and members arrive
// with the Cypher methods that produce it.
PyTypeObject* query_result_type();

}  // namespace velk::py
