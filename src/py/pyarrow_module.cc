#include "py/pyarrow_module.h"

#include <fmt/format.h>

#include <string>

namespace velk::py {

namespace {

// "{type}: {text}" of an exception value.
std::string describe(PyObject* exc) {
  std::string type = exc ? type_qualname(exc) : std::string("?");
  PyRef text = PyRef::steal(exc ? PyObject_Str(exc) : nullptr);
  std::optional<std::string_view> utf8 = text ? str_utf8(text.get()) : std::nullopt;
  if (!utf8) {
    PyErr_Clear();
    return fmt::format("{}: <exception str() failed>", type);
  }
  return fmt::format("{}: {}", type, *utf8);
}

}  // namespace

PyObject* import_pyarrow() {
  PyObject* module = PyImport_ImportModule("pyarrow");
  if (module != nullptr) return module;
  PyRef original = take_pending_exception();
  const std::string message = fmt::format(
      "pyarrow is required for Arrow / pandas / polars output. It is a hard dependency of `velkdb` \u2014 if you "
      "are seeing this, your environment is broken. Original error: {}",
      describe(original.get()));
  PyRef error = PyRef::steal(PyObject_CallFunction(PyExc_ImportError, "s", message.c_str()));
  if (!error) return nullptr;
  if (original) PyException_SetCause(error.get(), original.release());  // steals
  PyErr_SetObject(PyExc_ImportError, error.get());
  return nullptr;
}

}  // namespace velk::py
