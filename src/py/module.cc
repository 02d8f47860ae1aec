// The _lib extension module, built against the stable C API.
#include "py/pyapi.h"

namespace {

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "_lib",
    nullptr,
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" VELK_PY_EXPORT PyObject* PyInit__lib() {
  PyObject* module = PyModule_Create(&kModuleDef);
  if (module == nullptr) return nullptr;
  if (PyModule_AddStringConstant(module, "__version__", "2.4.0") < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
