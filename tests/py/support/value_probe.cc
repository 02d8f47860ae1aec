// A test-only extension reaching the stored-value conversions that no public
// write can feed yet: quantised vectors, dates, date-times, nested lists and
// maps, and LSNs beyond any a test can commit.
#include <string>
#include <vector>

#include "py/py_to_value.h"
#include "py/value_to_py.h"

using velk::PropertyMap;
using velk::Value;
namespace py = velk::py;

namespace {

std::optional<Value> build(PyObject* desc);

// ("kind", ...) tuples build the variants Python cannot write; anything
// else goes through the write-path conversion.
std::optional<Value> build(PyObject* desc) {
  if (!PyTuple_Check(desc)) return py::py_to_property_value(desc);
  const char* kind = PyUnicode_AsUTF8AndSize(PyTuple_GetItem(desc, 0), nullptr);
  if (kind == nullptr) return std::nullopt;
  PyObject* a = PyTuple_Size(desc) > 1 ? PyTuple_GetItem(desc, 1) : Py_None;
  std::string k(kind);
  if (k == "date") return Value::date(static_cast<int32_t>(PyLong_AsLongLong(a)));
  if (k == "datetime") return Value::datetime(PyLong_AsLongLong(a));
  if (k == "vec_i8") {
    std::vector<int8_t> codes;
    for (Py_ssize_t i = 0; i < PyList_Size(a); ++i) codes.push_back(static_cast<int8_t>(PyLong_AsLong(PyList_GetItem(a, i))));
    return Value::vec_i8(std::move(codes), static_cast<float>(PyFloat_AsDouble(PyTuple_GetItem(desc, 2))));
  }
  if (k == "list") {
    Value::List items;
    for (Py_ssize_t i = 0; i < PyList_Size(a); ++i) {
      auto v = build(PyList_GetItem(a, i));
      if (!v) return std::nullopt;
      items.push_back(std::move(*v));
    }
    return Value::list(std::move(items));
  }
  if (k == "map") {
    std::vector<PropertyMap::Entry> entries;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(a, &pos, &key, &value)) {
      auto v = build(value);
      if (!v) return std::nullopt;
      entries.emplace_back(PyUnicode_AsUTF8AndSize(key, nullptr), std::move(*v));
    }
    return Value::map(PropertyMap::from_entries(std::move(entries)));
  }
  PyErr_SetString(PyExc_ValueError, "unknown probe kind");
  return std::nullopt;
}

PyObject* to_py(PyObject*, PyObject* desc) {
  auto v = build(desc);
  if (!v) return nullptr;
  return py::value_to_py(*v);
}

// (id, labels, props, lsn, schema_version)
PyObject* node_dict(PyObject*, PyObject* args) {
  PyObject* id_text = nullptr;
  PyObject* labels = nullptr;
  PyObject* props = nullptr;
  unsigned long long lsn = 0;
  unsigned long long sv = 0;
  if (!PyArg_ParseTuple(args, "UOOKK", &id_text, &labels, &props, &lsn, &sv)) return nullptr;
  auto id = py::parse_node_id(PyUnicode_AsUTF8AndSize(id_text, nullptr));
  if (!id) return nullptr;
  velk::StoredNode node;
  node.id = *id;
  for (Py_ssize_t i = 0; i < PyList_Size(labels); ++i) node.labels.emplace(PyUnicode_AsUTF8AndSize(PyList_GetItem(labels, i), nullptr));
  auto map = py::properties_from_dict(props);
  if (!map) return nullptr;
  node.properties = std::move(*map);
  node.lsn = lsn;
  node.schema_version = sv;
  return py::node_to_dict(node);
}

PyMethodDef kMethods[] = {
    {"to_py", to_py, METH_O, nullptr},
    {"node_dict", node_dict, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kDef = {PyModuleDef_HEAD_INIT, "_value_probe", nullptr, -1, kMethods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__value_probe() { return PyModule_Create(&kDef); }
