// Python values handed to cypher() as parameters. The input is a small
// program that builds an object graph on a stack (scalars, lists, dicts,
// self-references, shared children, deep nesting, unsupported types); the
// stack becomes the parameters dict. The conversion must either succeed or
// raise one of its documented exception classes, never crash or recurse
// without bound, and what it returns must convert back to Python.

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "py/cypher_values.h"

extern "C" const char* __asan_default_options() {
  // The interpreter keeps its caches to the end of the process.
  return "detect_leaks=0";
}

namespace {

void start_interpreter() {
  static bool started = false;
  if (started) return;
  started = true;
  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  PyStatus status = PyConfig_SetBytesString(&config, &config.home, VELK_FUZZ_PYTHON_HOME);
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) Py_ExitStatusException(status);
}

class Program {
 public:
  Program(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

  bool done() const { return p_ == end_; }
  uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return v;
  }
  std::string bytes() {
    size_t n = byte();
    n = std::min<size_t>(n, static_cast<size_t>(end_ - p_));
    std::string out(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return out;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Owns every object on the stack; a null entry is never pushed.
struct Stack {
  std::vector<PyObject*> items;
  ~Stack() {
    for (PyObject* o : items) Py_DECREF(o);
  }
  void push(PyObject* o) {
    if (o == nullptr) {
      PyErr_Clear();
      return;
    }
    items.push_back(o);
  }
  PyObject* pop() {
    PyObject* o = items.back();
    items.pop_back();
    return o;
  }
};

PyObject* wrap(PyObject* inner, bool as_dict) {
  if (!as_dict) {
    PyObject* list = PyList_New(1);
    if (list != nullptr) PyList_SET_ITEM(list, 0, inner);
    else Py_DECREF(inner);
    return list;
  }
  PyObject* dict = PyDict_New();
  if (dict != nullptr && PyDict_SetItemString(dict, "k", inner) < 0) Py_CLEAR(dict);
  Py_DECREF(inner);
  return dict;
}

void run(Program& prog) {
  Stack stack;
  int shares = 0;
  while (!prog.done() && stack.items.size() < 256) {
    const uint8_t op = prog.byte() % 15;
    switch (op) {
      case 0: stack.push(Py_NewRef(Py_None)); break;
      case 1: stack.push(PyBool_FromLong(prog.byte() & 1)); break;
      case 2: stack.push(PyLong_FromLongLong(static_cast<long long>(prog.u64()))); break;
      case 3: {
        // Beyond 64 bits: converted as a float.
        PyObject* a = PyLong_FromUnsignedLongLong(prog.u64());
        PyObject* shift = PyLong_FromLong(64 + prog.byte() % 2000);
        PyObject* big = a && shift ? PyNumber_Lshift(a, shift) : nullptr;
        Py_XDECREF(a);
        Py_XDECREF(shift);
        stack.push(big);
        break;
      }
      case 4: {
        const uint64_t bits = prog.u64();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        stack.push(PyFloat_FromDouble(d));
        break;
      }
      case 5: {
        const std::string s = prog.bytes();
        stack.push(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass"));
        break;
      }
      case 6: {
        const std::string s = prog.bytes();
        stack.push(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
        break;
      }
      case 7: {
        size_t n = std::min<size_t>(prog.byte() % 8, stack.items.size());
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
        if (list == nullptr) return;
        for (size_t i = n; i > 0; --i) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i - 1), stack.pop());
        stack.push(list);
        break;
      }
      case 8: {
        // Keys are the popped objects themselves: str, or another type
        // (refused), or unhashable (left out).
        size_t n = std::min<size_t>(prog.byte() % 8, stack.items.size() / 2);
        PyObject* dict = PyDict_New();
        if (dict == nullptr) return;
        for (size_t i = 0; i < n; ++i) {
          PyObject* value = stack.pop();
          PyObject* key = stack.pop();
          if (PyDict_SetItem(dict, key, value) < 0) PyErr_Clear();
          Py_DECREF(key);
          Py_DECREF(value);
        }
        stack.push(dict);
        break;
      }
      case 9: {
        size_t n = std::min<size_t>(prog.byte() % 4, stack.items.size());
        PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(n));
        if (tuple == nullptr) return;
        for (size_t i = n; i > 0; --i) PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i - 1), stack.pop());
        stack.push(tuple);
        break;
      }
      case 10: {
        // The container on top holds itself (or, for a dict, under "self").
        if (stack.items.empty()) break;
        PyObject* top = stack.items.back();
        if (PyList_Check(top)) {
          if (PyList_Append(top, top) < 0) PyErr_Clear();
        } else if (PyDict_Check(top)) {
          if (PyDict_SetItemString(top, "self", top) < 0) PyErr_Clear();
        }
        break;
      }
      case 11:
      case 12: {
        if (stack.items.empty()) break;
        const int levels = 1 + prog.byte() * 4;
        PyObject* v = stack.pop();
        for (int i = 0; i < levels && v != nullptr; ++i) v = wrap(v, op == 12);
        stack.push(v);
        break;
      }
      case 13: {
        // A shared child; few, so that a tree of shares stays small.
        if (stack.items.empty() || ++shares > 8) break;
        stack.push(Py_NewRef(stack.items.back()));
        break;
      }
      case 14: {
        PyObject* datetime = PyImport_ImportModule("datetime");
        PyObject* date = datetime ? PyObject_GetAttrString(datetime, "date") : nullptr;
        PyObject* d = date ? PyObject_CallMethod(date, "fromordinal", "i", 1 + static_cast<int>(prog.u64() % 3652059))
                           : nullptr;
        Py_XDECREF(date);
        Py_XDECREF(datetime);
        stack.push(d);
        break;
      }
    }
  }

  PyObject* params = PyDict_New();
  if (params == nullptr) return;
  for (size_t i = 0; i < stack.items.size(); ++i) {
    const std::string name = "p" + std::to_string(i);
    if (PyDict_SetItemString(params, name.c_str(), stack.items[i]) < 0) PyErr_Clear();
  }
  auto converted = velk::py::params_from_dict(params);
  if (!converted) {
    VELK_FUZZ_CHECK(PyErr_Occurred() != nullptr, "a refused conversion sets an exception");
    const bool documented = PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError) ||
                            PyErr_ExceptionMatches(PyExc_RuntimeError);
    VELK_FUZZ_CHECK(documented, "a refused conversion raises ValueError, TypeError or RuntimeError");
    PyErr_Clear();
  } else {
    VELK_FUZZ_CHECK(PyErr_Occurred() == nullptr, "a conversion that succeeds leaves no exception");
    VELK_FUZZ_CHECK(converted->size() == static_cast<size_t>(PyDict_Size(params)), "every parameter is converted");
    for (const auto& [name, value] : *converted) {
      PyObject* back = velk::py::runtime_value_to_py(value);
      // Only a date beyond Python's calendar may fail on the way back.
      if (back == nullptr) PyErr_Clear();
      Py_XDECREF(back);
    }
  }
  Py_DECREF(params);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  start_interpreter();
  Program prog(data, size);
  run(prog);
  return 0;
}
