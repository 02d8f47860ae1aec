#include "py/py_args.h"
#include "py/py_to_value.h"

#include <fmt/format.h>

namespace velk::py {

std::string type_qualname(PyObject* obj) {
  PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(obj)));
  if (!name) {
    PyErr_Clear();
    return "?";
  }
  auto text = str_utf8(name.get());
  if (!text) {
    PyErr_Clear();
    return "?";
  }
  return std::string(*text);
}

std::string cannot_convert(PyObject* obj, std::string_view target) {
  return fmt::format("'{}' object cannot be converted to '{}'", type_qualname(obj), target);
}

namespace {

std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

}  // namespace

bool parse_args(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  const size_t n_params = sig.params.size();
  size_t n_required = 0;
  for (const Param& p : sig.params) n_required += p.required;
  for (size_t i = 0; i < n_params; ++i) out[i] = nullptr;

  const Py_ssize_t n_pos = args ? PyTuple_Size(args) : 0;
  if (n_pos > static_cast<Py_ssize_t>(n_params)) {
    if (n_required == n_params) {
      PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd were given", sig.function,
                   static_cast<Py_ssize_t>(n_params), n_pos);
    } else {
      PyErr_Format(PyExc_TypeError, "%s() takes from %zd to %zd positional arguments but %zd were given",
                   sig.function, static_cast<Py_ssize_t>(n_required), static_cast<Py_ssize_t>(n_params), n_pos);
    }
    return false;
  }
  for (Py_ssize_t i = 0; i < n_pos; ++i) out[i] = PyTuple_GetItem(args, i);

  if (kwargs != nullptr && PyDict_Size(kwargs) > 0) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      std::optional<std::string_view> name = PyUnicode_Check(key) ? str_utf8(key) : std::nullopt;
      if (!name) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", sig.function);
        return false;
      }
      size_t idx = n_params;
      for (size_t i = 0; i < n_params; ++i) {
        if (*name == sig.params[i].name) {
          idx = i;
          break;
        }
      }
      if (idx == n_params) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.function, key);
        return false;
      }
      if (out[idx] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.function,
                     sig.params[idx].name);
        return false;
      }
      out[idx] = value;
    }
  }

  std::vector<const char*> missing;
  for (size_t i = 0; i < n_params; ++i) {
    if (sig.params[i].required && out[i] == nullptr) missing.push_back(sig.params[i].name);
  }
  if (!missing.empty()) {
    std::string msg = fmt::format("{}() missing {} required positional argument{}: {}", sig.function,
                                  missing.size(), missing.size() == 1 ? "" : "s", quoted_list(missing));
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return false;
  }
  return true;
}

namespace {

// Raises TypeError(text) with `cause` (an exception instance, stolen) as
// its cause.
void raise_with_cause(const std::string& text, PyObject* cause) {
  PyRef outer = PyRef::steal(PyObject_CallFunction(PyExc_TypeError, "s#", text.data(),
                                                   static_cast<Py_ssize_t>(text.size())));
  if (!outer) {
    Py_XDECREF(cause);
    return;
  }
  if (cause != nullptr) {
    Py_INCREF(cause);
    PyException_SetContext(outer.get(), cause);  // steals
    PyException_SetCause(outer.get(), cause);    // steals
  }
  PyErr_SetObject(PyExc_TypeError, outer.get());
}

}  // namespace

PyObject* raise_argument_error(const char* name, const std::string& message) {
  PyObject* inner =
      PyObject_CallFunction(PyExc_TypeError, "s#", message.data(), static_cast<Py_ssize_t>(message.size()));
  if (inner == nullptr) return nullptr;
  raise_with_cause(fmt::format("argument '{}': {}", name, message), inner);
  return nullptr;
}

void wrap_pending_type_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  std::string inner_text;
  if (value != nullptr) {
    PyRef s = PyRef::steal(PyObject_Str(value));
    auto t = s ? str_utf8(s.get()) : std::nullopt;
    if (t) {
      inner_text = std::string(*t);
    } else {
      PyErr_Clear();
    }
  }
  raise_with_cause(fmt::format("argument '{}': {}", name, inner_text), value);
}

std::optional<std::string_view> arg_str(PyObject* o, const char* name) {
  if (!PyUnicode_Check(o)) {
    raise_argument_error(name, cannot_convert(o, "PyString"));
    return std::nullopt;
  }
  return str_utf8(o);
}

bool arg_dict(PyObject* o, const char* name) {
  if (PyDict_Check(o)) return true;
  raise_argument_error(name, cannot_convert(o, "PyDict"));
  return false;
}

std::optional<PyRef> arg_list(PyObject* o, const char* name) {
  if (PyList_Check(o)) return PyRef::borrow(o);
  if (PyTuple_Check(o)) {
    PyRef list = PyRef::steal(PySequence_List(o));
    if (!list) return std::nullopt;
    return list;
  }
  raise_argument_error(name, cannot_convert(o, "PyList"));
  return std::nullopt;
}

std::optional<std::string> arg_path(PyObject* o, const char* name) {
  if (PyUnicode_Check(o)) {
    auto text = str_utf8(o);
    if (!text) return std::nullopt;
    return std::string(*text);
  }
  PyRef path = PyRef::steal(PyOS_FSPath(o));
  if (!path) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      raise_argument_error(name, cannot_convert(o, "PyString or os.PathLike"));
    }
    return std::nullopt;
  }
  if (PyUnicode_Check(path.get())) {
    auto text = str_utf8(path.get());
    if (!text) return std::nullopt;
    return std::string(*text);
  }
  char* data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(path.get(), &data, &n) < 0) return std::nullopt;
  return std::string(data, static_cast<size_t>(n));
}

std::optional<uint64_t> arg_u64(PyObject* o, const char* name) {
  PyRef idx = PyRef::steal(PyNumber_Index(o));
  if (!idx) {
    wrap_pending_type_error(name);
    return std::nullopt;
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    wrap_pending_type_error(name);
    return std::nullopt;
  }
  return static_cast<uint64_t>(v);
}

std::optional<bool> arg_bool(PyObject* o, const char* name) {
  if (PyBool_Check(o)) return o == Py_True;
  if (is_numpy_bool(o)) {
    const int truth = PyObject_IsTrue(o);
    if (truth < 0) return std::nullopt;
    return truth == 1;
  }
  raise_argument_error(name, cannot_convert(o, "PyBool"));
  return std::nullopt;
}

std::optional<std::vector<std::string>> arg_str_sequence(PyObject* o, const char* name) {
  if (PyUnicode_Check(o)) {
    raise_argument_error(name, "a str is not accepted as a sequence of str");
    return std::nullopt;
  }
  if (!PySequence_Check(o)) {
    raise_argument_error(name, cannot_convert(o, "PySequence"));
    return std::nullopt;
  }
  PyRef it = PyRef::steal(PyObject_GetIter(o));
  if (!it) {
    wrap_pending_type_error(name);
    return std::nullopt;
  }
  std::vector<std::string> out;
  while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
    if (!PyUnicode_Check(item.get())) {
      raise_argument_error(name, cannot_convert(item.get(), "PyString"));
      return std::nullopt;
    }
    auto text = str_utf8(item.get());
    if (!text) return std::nullopt;
    out.emplace_back(*text);
  }
  if (PyErr_Occurred()) {
    wrap_pending_type_error(name);
    return std::nullopt;
  }
  return out;
}

}  // namespace velk::py
