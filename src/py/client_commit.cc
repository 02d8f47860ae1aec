// commit(): makes the pending batch durable; flush(): commits it and writes
// the memtable into level-0 tables.
#include "py/client.h"

namespace velk::py {

PyObject* client_commit(PyObject* self, PyObject*) {
  auto b = ClientBorrow::take(self);
  if (!b) return nullptr;
  WriterCell& cell = *b->state().session;
  auto r = b->state().block_on([&] { return commit_op(cell); });
  if (!r) return raise_op_error(r.error());
  if (!*r) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(**r);
}

PyObject* client_flush(PyObject* self, PyObject*) {
  auto b = ClientBorrow::take(self);
  if (!b) return nullptr;
  WriterCell& cell = *b->state().session;
  auto r = b->state().block_on([&] { return flush_op(cell); });
  if (!r) return raise_op_error(r.error());
  Py_RETURN_NONE;
}

}  // namespace velk::py
