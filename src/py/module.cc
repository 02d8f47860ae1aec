// The _lib extension module.
#include "py/client.h"
#include "py/pyapi.h"
#include "py/query_result.h"

namespace {

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "_lib",
    "Surfaces every public name of the extension; the package's __init__ re-exports them as velkdb.<name>.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The module object of this process, once created.
PyObject* g_module = nullptr;

// Adds `value` (stolen) under `name`, first appending the name to __all__.
bool add_public(PyObject* module, const char* name, PyObject* value) {
  velk::py::PyRef owned = velk::py::PyRef::steal(value);
  if (!owned) return false;
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  PyObject* all = PyDict_GetItemString(dict, "__all__");
  velk::py::PyRef fresh;
  if (all == nullptr) {
    fresh = velk::py::PyRef::steal(PyList_New(0));
    if (!fresh || PyDict_SetItemString(dict, "__all__", fresh.get()) < 0) return false;
    all = fresh.get();
  }
  velk::py::PyRef key = velk::py::PyRef::steal(PyUnicode_FromString(name));
  if (!key || PyList_Append(all, key.get()) < 0) return false;
  return PyModule_AddObjectRef(module, name, owned.get()) == 0;
}

}  // namespace

extern "C" VELK_PY_EXPORT PyObject* PyInit__lib() {
  if (g_module != nullptr) {
    PyErr_SetString(PyExc_ImportError,
                    "velkdb._lib may only be initialized once per interpreter process");
    return nullptr;
  }
  velk::py::PyRef module = velk::py::PyRef::steal(PyModule_Create(&kModuleDef));
  if (!module) return nullptr;
  auto* client = reinterpret_cast<PyObject*>(velk::py::client_type());
  Py_INCREF(client);
  if (!add_public(module.get(), "Client", client)) return nullptr;
  auto* result = reinterpret_cast<PyObject*>(velk::py::query_result_type());
  Py_INCREF(result);
  if (!add_public(module.get(), "QueryResult", result)) return nullptr;
  if (!add_public(module.get(), "__version__", PyUnicode_FromString("2.4.0"))) return nullptr;
  g_module = module.release();
  Py_INCREF(g_module);
  return g_module;
}
