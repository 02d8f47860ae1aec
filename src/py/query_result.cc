// The QueryResult class: the result of one Cypher statement. Python code
// cannot construct one; the Cypher methods do.
#include "py/query_result.h"

#include <cstdint>

#include "py/py_class.h"

namespace velk::py {

namespace {

struct QueryResultObject {
  PyObject_HEAD
  // 0 free, n > 0 shared borrows, -1 exclusive (never taken).
  int64_t borrow;
};

PyObject* query_result_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for QueryResult");
  return nullptr;
}

void query_result_dealloc(PyObject* self) { free_instance(self); }

constexpr const char* kDoc =
    "The result of a Cypher query: the engine's result rows, exposed to Python\n"
    "as a list of dicts and as Arrow, pandas or polars tables.";

}  // namespace

PyTypeObject* query_result_type() {
  static PyTypeObject* type = create_class(
      ClassSpec{
          .qualified_name = "velkdb.QueryResult",
          .doc = kDoc,
          .basicsize = static_cast<int>(sizeof(QueryResultObject)),
          .dealloc = query_result_dealloc,
          .tp_new = query_result_new,
          .methods = {},
          .extra_slots = {},
      },
      "QueryResult");
  return type;
}

}  // namespace velk::py
