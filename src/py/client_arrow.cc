// scan_label_arrow(): the label scan as one pyarrow Table. pyarrow is driven
// through its Python API (pyarrow.array per column, Table.from_arrays), so
// the module links no Arrow library and pyarrow does the type inference.
#include <set>
#include <string>
#include <vector>

#include "py/client.h"
#include "py/pyarrow_module.h"
#include "py/value_to_py.h"

namespace velk::py {

namespace {

constexpr Param kScanLabelArrow[] = {{"label", true}};
constexpr const char* kFixedColumns[] = {"id", "label", "labels", "lsn", "schema_version"};

PyObject* labels_list(const StoredNode& node) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const std::string& name : node.labels) {
    PyRef s = PyRef::steal(new_str(name));
    if (!s || PyList_Append(list.get(), s.get()) < 0) return nullptr;
  }
  return list.release();
}

// The cell of fixed column `column` (an index into kFixedColumns).
PyObject* fixed_cell(const StoredNode& node, size_t column) {
  switch (column) {
    case 0:
      return node_id_to_py(node.id);
    case 1:
      return new_str(node.labels.empty() ? std::string_view() : std::string_view(*node.labels.begin()));
    case 2:
      return labels_list(node);
    case 3:
      return PyLong_FromUnsignedLongLong(node.lsn);
    default:
      return PyLong_FromUnsignedLongLong(node.schema_version);
  }
}

PyObject* property_cell(const StoredNode& node, const std::string& name) {
  const Value* v = node.properties.get(name);
  if (v == nullptr) Py_RETURN_NONE;
  return value_to_py(*v);
}

// One column as a Python list, one cell per node in scan order.
template <class Cell>
PyObject* column_list(const std::vector<StoredNode>& nodes, Cell&& cell) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const StoredNode& node : nodes) {
    PyRef v = PyRef::steal(cell(node));
    if (!v || PyList_Append(list.get(), v.get()) < 0) return nullptr;
  }
  return list.release();
}

// pyarrow.array(list) appended to `arrays`; false with the error set.
bool append_array(PyObject* array_fn, PyObject* arrays, PyObject* column) {
  PyRef owned = PyRef::steal(column);
  if (!owned) return false;
  PyRef array = PyRef::steal(PyObject_CallFunctionObjArgs(array_fn, owned.get(), nullptr));
  return array && PyList_Append(arrays, array.get()) == 0;
}

PyObject* nodes_to_table(const std::vector<StoredNode>& nodes) {
  std::set<std::string> property_names;
  for (const StoredNode& node : nodes) {
    for (const auto& [name, value] : node.properties) property_names.insert(name);
  }
  PyRef pa = PyRef::steal(import_pyarrow());
  if (!pa) return nullptr;
  PyRef array_fn = PyRef::steal(PyObject_GetAttrString(pa.get(), "array"));
  if (!array_fn) return nullptr;

  PyRef arrays = PyRef::steal(PyList_New(0));
  PyRef names = PyRef::steal(PyList_New(0));
  if (!arrays || !names) return nullptr;
  for (size_t c = 0; c < std::size(kFixedColumns); ++c) {
    PyObject* column = column_list(nodes, [c](const StoredNode& n) { return fixed_cell(n, c); });
    if (!append_array(array_fn.get(), arrays.get(), column)) return nullptr;
    PyRef name = PyRef::steal(PyUnicode_FromString(kFixedColumns[c]));
    if (!name || PyList_Append(names.get(), name.get()) < 0) return nullptr;
  }
  for (const std::string& prop : property_names) {
    PyObject* column = column_list(nodes, [&prop](const StoredNode& n) { return property_cell(n, prop); });
    if (!append_array(array_fn.get(), arrays.get(), column)) return nullptr;
    PyRef name = PyRef::steal(new_str(prop));
    if (!name || PyList_Append(names.get(), name.get()) < 0) return nullptr;
  }

  PyRef table_cls = PyRef::steal(PyObject_GetAttrString(pa.get(), "Table"));
  if (!table_cls) return nullptr;
  PyRef from_arrays = PyRef::steal(PyObject_GetAttrString(table_cls.get(), "from_arrays"));
  if (!from_arrays) return nullptr;
  return PyObject_CallFunctionObjArgs(from_arrays.get(), arrays.get(), names.get(), nullptr);
}

}  // namespace

PyObject* client_scan_label_arrow(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  auto b = enter("Client.scan_label_arrow", kScanLabelArrow, self, args, kwargs, a);
  if (!b) return nullptr;
  auto label = arg_str(a[0], "label");
  if (!label) return nullptr;
  std::string label_text(*label);
  WriterCell& cell = *b->state().session;
  const CacheSet& cache = b->state().cache;
  // The scan runs first: a missing pyarrow is reported only after it.
  auto r = b->state().block_on([&] { return scan_label_op(cell, cache, label_text); });
  if (!r) return raise_op_error(r.error());
  return nodes_to_table(*r);
}

}  // namespace velk::py
