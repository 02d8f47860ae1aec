#pragma once

// The one place that includes Python.h: the module is built against the
// stable ABI, so only limited-API calls are available. 3.11 is the floor:
// it brings PyUnicode_AsUTF8AndSize, which reads a str's UTF-8 without a
// temporary bytes object.
#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#define VELK_PY_EXPORT __attribute__((visibility("default")))

namespace velk::py {

// An owned reference: released when the holder goes.
class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (may be null).
  static PyRef steal(PyObject* o) { return PyRef(o); }
  // Adds a reference to a borrowed one.
  static PyRef borrow(PyObject* o) {
    Py_XINCREF(o);
    return PyRef(o);
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& o) noexcept : o_(std::exchange(o.o_, nullptr)) {}
  PyRef& operator=(PyRef&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(o_);
      o_ = std::exchange(o.o_, nullptr);
    }
    return *this;
  }
  ~PyRef() { Py_XDECREF(o_); }

  PyObject* get() const { return o_; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(o_, nullptr); }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  explicit PyRef(PyObject* o) : o_(o) {}
  PyObject* o_ = nullptr;
};

// A Python exception to raise later: its class and text.
struct PyFailure {
  PyObject* type = nullptr;  // a built-in exception class (never owned)
  std::string message;

  static PyFailure value_error(std::string m) { return {PyExc_ValueError, std::move(m)}; }
  static PyFailure runtime_error(std::string m) { return {PyExc_RuntimeError, std::move(m)}; }
  static PyFailure type_error(std::string m) { return {PyExc_TypeError, std::move(m)}; }
};

// Sets the failure as the current exception; returns null for chaining.
inline PyObject* raise(const PyFailure& f) {
  PyErr_SetString(f.type, f.message.c_str());
  return nullptr;
}
inline PyObject* raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  return nullptr;
}

// Takes the pending exception off the thread as one object that carries its
// traceback, ready to be chained as the cause of another; null if none.
inline PyRef take_pending_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return PyRef::steal(value);
}

// The MemoryError of an allocation that failed inside a call; returns null.
inline PyObject* raise_out_of_memory() {
  PyErr_SetString(PyExc_MemoryError, "out of memory: the call was abandoned");
  return nullptr;
}

// The interpreter's own MemoryError carries no text; a failed call leaves
// none without one.
inline void name_memory_error() {
  if (!PyErr_ExceptionMatches(PyExc_MemoryError)) return;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyObject* args = value != nullptr ? PyObject_GetAttrString(value, "args") : nullptr;
  const bool bare = args == nullptr || (PyTuple_Check(args) && PyTuple_Size(args) == 0);
  Py_XDECREF(args);
  if (bare) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    PyErr_SetString(PyExc_MemoryError, "out of memory: the call was abandoned");
    return;
  }
  PyErr_Restore(type, value, tb);
}

// Wraps a function the interpreter calls (a method, a slot, tp_new): an
// allocation failure in it becomes MemoryError, a thread the system would
// not start RuntimeError, instead of an exception unwinding into the
// interpreter, which would end the process. Every
// object of the call is released by its owner on the way out. A
// MemoryError the interpreter raised gets a message.
template <class Fn, Fn F>
struct AllocGuard;
template <class R, class... A, R (*F)(A...)>
struct AllocGuard<R (*)(A...), F> {
  static R call(A... a) noexcept {
    try {
      R r = F(a...);
      if constexpr (std::is_pointer_v<R>) {
        if (r == nullptr) name_memory_error();
      } else {
        if (r == -1) name_memory_error();
      }
      return r;
    } catch (const std::bad_alloc&) {
      raise_out_of_memory();
    } catch (const std::system_error& e) {
      // The system would not give a thread (or a lock) the call needed.
      PyErr_Format(PyExc_RuntimeError, "out of system resources: %s", e.what());
    }
    if constexpr (std::is_pointer_v<R>) {
      return nullptr;
    } else {
      return static_cast<R>(-1);
    }
  }
};
#define VELK_ALLOC_GUARDED(fn) (&::velk::py::AllocGuard<decltype(&(fn)), &(fn)>::call)

// A new str from UTF-8 bytes (null with an error set on failure).
inline PyObject* new_str(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// The UTF-8 text of a str (borrowed from the str's own cache); nothing with
// the interpreter's error set (UnicodeEncodeError for lone surrogates).
inline std::optional<std::string_view> str_utf8(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (p == nullptr) return std::nullopt;
  return std::string_view(p, static_cast<size_t>(n));
}

// The cyclic garbage collector paused while a bulk conversion builds many
// containers that cannot form cycles (node dicts, property lists): every
// few hundred new containers would otherwise start a collection that walks
// all the young ones made so far. It runs again as it was afterwards.
class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  bool was_enabled_;
};

// The qualified name of an object's type ("int", "Client"); "?" when even
// that lookup fails (its error is cleared).
std::string type_qualname(PyObject* obj);
// "'{type}' object cannot be converted to '{target}'".
std::string cannot_convert(PyObject* obj, std::string_view target);

}  // namespace velk::py
