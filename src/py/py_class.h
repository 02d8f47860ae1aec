#pragma once

// Building the binding's classes from a spec. Methods are installed as the
// binding's own descriptors instead of the interpreter's method
// descriptors: those refuse a foreign receiver with their own message before
// the method runs, while the binding reports it as
// "'{}' object cannot be converted to '{}'".

#include <span>

#include "py/pyapi.h"

namespace velk::py {

// One method: `def` must live for the process (its ml_doc is the text
// signature line, "--", an empty line, then the docstring).
struct ClassSpec {
  const char* qualified_name;  // "velkdb.Client"
  const char* doc;             // may hold a text signature
  int basicsize;
  destructor dealloc;
  newfunc tp_new;  // the constructor, or a refusal
  std::span<PyMethodDef> methods;
  std::span<PyType_Slot> extra_slots;
};

// Creates the type object; a failure is a broken invariant and ends the
// process ("failed to create type object for {}").
PyTypeObject* create_class(const ClassSpec& spec, const char* class_name);

// Returns the memory of an instance of a heap type and drops the instance's
// reference to its type.
void free_instance(PyObject* self);

}  // namespace velk::py
