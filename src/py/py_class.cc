#include "py/py_class.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace velk::py {

namespace {

struct MethodDescr {
  PyObject_HEAD
  PyMethodDef* def;
  PyObject* owner;  // the class (borrowed: classes live for the process)
};

std::string_view doc_body(const char* doc) {
  std::string_view d = doc ? doc : "";
  auto pos = d.find("\n--\n\n");
  return pos == std::string_view::npos ? d : d.substr(pos + 5);
}

PyObject* descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
  if (obj == nullptr || obj == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyCFunction_NewEx(reinterpret_cast<MethodDescr*>(self)->def, obj, nullptr);
}

// Calling through the class: the first positional argument is the receiver.
PyObject* descr_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto* d = reinterpret_cast<MethodDescr*>(self);
  const Py_ssize_t n = PyTuple_Size(args);
  if (n < 1) {
    PyErr_Format(PyExc_TypeError, "unbound method %s() needs an argument", d->def->ml_name);
    return nullptr;
  }
  PyRef bound = PyRef::steal(PyCFunction_NewEx(d->def, PyTuple_GetItem(args, 0), nullptr));
  if (!bound) return nullptr;
  PyRef rest = PyRef::steal(PyTuple_GetSlice(args, 1, n));
  if (!rest) return nullptr;
  return PyObject_Call(bound.get(), rest.get(), kwargs);
}

void descr_dealloc(PyObject* self) { free_instance(self); }

PyObject* descr_doc(PyObject* self, void*) {
  std::string_view body = doc_body(reinterpret_cast<MethodDescr*>(self)->def->ml_doc);
  return new_str(body);
}

PyObject* descr_text_signature(PyObject* self, void*) {
  const char* doc = reinterpret_cast<MethodDescr*>(self)->def->ml_doc;
  std::string_view d = doc ? doc : "";
  auto end = d.find("\n--\n\n");
  auto open = d.find('(');
  if (end == std::string_view::npos || open == std::string_view::npos || open > end) Py_RETURN_NONE;
  return new_str(d.substr(open, end - open));
}

PyObject* descr_name(PyObject* self, void*) {
  return PyUnicode_FromString(reinterpret_cast<MethodDescr*>(self)->def->ml_name);
}

PyObject* descr_qualname(PyObject* self, void*) {
  auto* d = reinterpret_cast<MethodDescr*>(self);
  PyRef owner = PyRef::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(d->owner)));
  if (!owner) return nullptr;
  return PyUnicode_FromFormat("%U.%s", owner.get(), d->def->ml_name);
}

PyObject* descr_objclass(PyObject* self, void*) {
  PyObject* owner = reinterpret_cast<MethodDescr*>(self)->owner;
  Py_INCREF(owner);
  return owner;
}

PyObject* descr_repr(PyObject* self) {
  auto* d = reinterpret_cast<MethodDescr*>(self);
  PyRef owner = PyRef::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(d->owner)));
  if (!owner) return nullptr;
  return PyUnicode_FromFormat("<method '%s' of '%U' objects>", d->def->ml_name, owner.get());
}

PyGetSetDef kDescrGetSet[] = {
    {"__doc__", descr_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", descr_text_signature, nullptr, nullptr, nullptr},
    {"__name__", descr_name, nullptr, nullptr, nullptr},
    {"__qualname__", descr_qualname, nullptr, nullptr, nullptr},
    {"__objclass__", descr_objclass, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kDescrSlots[] = {
    {Py_tp_descr_get, reinterpret_cast<void*>(descr_get)},
    {Py_tp_call, reinterpret_cast<void*>(descr_call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(descr_dealloc)},
    {Py_tp_getset, kDescrGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(descr_repr)},
    {0, nullptr},
};

PyType_Spec kDescrSpec = {
    "velkdb.method_descriptor", sizeof(MethodDescr), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kDescrSlots,
};

[[noreturn]] void die(const char* class_name) {
  std::fprintf(stderr, "failed to create type object for %s\n", class_name);
  if (PyErr_Occurred()) PyErr_Print();
  std::abort();
}

PyTypeObject* descr_type() {
  static PyTypeObject* type = [] {
    auto* t = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kDescrSpec));
    if (t == nullptr) die("method_descriptor");
    return t;
  }();
  return type;
}

}  // namespace

void free_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyTypeObject* create_class(const ClassSpec& spec, const char* class_name) {
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)});
  slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec.tp_new)});
  for (const PyType_Slot& s : spec.extra_slots) slots.push_back(s);
  slots.push_back({0, nullptr});
  PyType_Spec type_spec = {spec.qualified_name, spec.basicsize, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                           slots.data()};
  auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
  if (type == nullptr) die(class_name);
  PyTypeObject* dt = descr_type();
  for (PyMethodDef& def : spec.methods) {
    auto* d = PyObject_New(MethodDescr, dt);
    if (d == nullptr) die(class_name);
    d->def = &def;
    d->owner = reinterpret_cast<PyObject*>(type);
    int rc = PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), def.ml_name, reinterpret_cast<PyObject*>(d));
    Py_DECREF(d);
    if (rc < 0) die(class_name);
  }
  return type;
}

}  // namespace velk::py
