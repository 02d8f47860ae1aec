// The staging methods: upserts and tombstones of single nodes and edges,
// and the row merges. Arguments are checked and converted on the calling
// thread before the engine operation runs.
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "core/env.h"
#include "core/env_version.h"
#include "core/runtime/runtime.h"
#include "py/client.h"
#include "py/py_args.h"
#include "py/py_to_value.h"

namespace velk::py {

namespace {

PyObject* none_or_raise(const OpResult<uint64_t>& r) {
  if (!r) return raise_op_error(r.error());
  Py_RETURN_NONE;
}

PyObject* count_or_raise(const OpResult<uint64_t>& r) {
  if (!r) return raise_op_error(r.error());
  return PyLong_FromUnsignedLongLong(*r);
}

constexpr Param kUpsertNode[] = {{"label", true}, {"id", true}, {"properties", true}};
constexpr Param kUpsertNodeLabels[] = {{"labels", true}, {"id", true}, {"properties", true}};
constexpr Param kTombstoneNode[] = {{"label", true}, {"id", true}};
constexpr Param kUpsertEdge[] = {{"edge_type", true}, {"src", true}, {"dst", true}, {"properties", true}};
constexpr Param kTombstoneEdge[] = {{"edge_type", true}, {"src", true}, {"dst", true}};
constexpr Param kMergeNodes[] = {{"label", true}, {"rows", true}};
constexpr Param kMergeEdges[] = {{"edge_type", true}, {"rows", true}};

// Reads take the empty label or type as "any", so no write may name one.
// False with ValueError set.
bool non_empty_name(std::string_view name, const char* what) {
  if (!name.empty()) return true;
  raise(PyExc_ValueError, fmt::format("{} cannot be empty", what));
  return false;
}

// VELKDB_MERGE_NODES_ROW_BY_ROW=1: merge_nodes reads, checks and stages
// each row as a single upsert would (the old road, for comparisons).
bool merge_nodes_row_by_row() {
  return env::per_environment([] { return env::exactly_one("VELKDB_MERGE_NODES_ROW_BY_ROW"); });
}

// merge_nodes rows -> NodeRows; nothing with the Python error set.
std::optional<std::vector<NodeRow>> node_rows(PyObject* list, bool row_by_row) {
  static PyObject* id_key = PyUnicode_InternFromString("id");
  const Py_ssize_t n = PyList_Size(list);
  std::vector<NodeRow> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n && i < PyList_Size(list); ++i) {
    PyRef row = PyRef::borrow(PyList_GetItem(list, i));
    if (!PyDict_Check(row.get())) return raise(PyExc_ValueError, fmt::format("row #{} is not a dict", i)), std::nullopt;
    PyRef id = PyRef::borrow(PyDict_GetItemWithError(row.get(), id_key));
    if (!id) {
      if (!PyErr_Occurred()) {
        raise(PyExc_ValueError, fmt::format("row #{} is missing the required 'id' key (UUID string)", i));
      }
      return std::nullopt;
    }
    std::optional<std::string_view> text = PyUnicode_Check(id.get()) ? str_utf8(id.get()) : std::nullopt;
    if (!text) {
      PyErr_Clear();
      raise(PyExc_ValueError, fmt::format("row #{} 'id' is not a string", i));
      return std::nullopt;
    }
    auto node_id = row_by_row ? parse_node_id(*text) : parse_node_id_by_table(*text);
    if (!node_id) return std::nullopt;
    auto props = row_by_row ? properties_from_dict(row.get(), "id") : properties_from_dict_strs_first(row.get(), "id");
    if (!props) return std::nullopt;
    out.push_back(NodeRow{*node_id, std::move(*props)});
  }
  return out;
}

// merge_edges rows -> EdgeRows.
std::optional<std::vector<EdgeRow>> edge_rows(PyObject* list) {
  static PyObject* src_key = PyUnicode_InternFromString("src");
  static PyObject* dst_key = PyUnicode_InternFromString("dst");
  const Py_ssize_t n = PyList_Size(list);
  std::vector<EdgeRow> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n && i < PyList_Size(list); ++i) {
    PyRef row = PyRef::borrow(PyList_GetItem(list, i));
    if (!PyDict_Check(row.get())) return raise(PyExc_ValueError, fmt::format("row #{} is not a dict", i)), std::nullopt;
    PyRef src = PyRef::borrow(PyDict_GetItemWithError(row.get(), src_key));
    if (!src && PyErr_Occurred()) return std::nullopt;
    PyRef dst = PyRef::borrow(PyDict_GetItemWithError(row.get(), dst_key));
    if (!dst && PyErr_Occurred()) return std::nullopt;
    if (!src) return raise(PyExc_ValueError, fmt::format("row #{} is missing 'src'", i)), std::nullopt;
    if (!dst) return raise(PyExc_ValueError, fmt::format("row #{} is missing 'dst'", i)), std::nullopt;
    std::optional<std::string_view> texts[2];
    PyObject* ends[2] = {src.get(), dst.get()};
    for (int k = 0; k < 2; ++k) {
      if (!PyUnicode_Check(ends[k])) {
        raise(PyExc_TypeError, cannot_convert(ends[k], "PyString"));
        return std::nullopt;
      }
      texts[k] = str_utf8(ends[k]);
      if (!texts[k]) return std::nullopt;
    }
    auto s = parse_node_id(*texts[0]);
    if (!s) return std::nullopt;
    auto d = parse_node_id(*texts[1]);
    if (!d) return std::nullopt;
    auto props = properties_from_dict(row.get(), "src", "dst");
    if (!props) return std::nullopt;
    out.push_back(EdgeRow{*s, *d, std::move(*props)});
  }
  return out;
}

// The id and properties of a node upsert, checked as strings and dict
// first, then parsed; nothing with the Python error set.
std::optional<std::pair<NodeId, NodeWriteRecord>> node_id_and_record(PyObject* id_arg, PyObject* props_arg) {
  auto id_text = arg_str(id_arg, "id");
  if (!id_text) return std::nullopt;
  if (!arg_dict(props_arg, "properties")) return std::nullopt;
  auto id = parse_node_id(*id_text);
  if (!id) return std::nullopt;
  auto props = properties_from_dict(props_arg);
  if (!props) return std::nullopt;
  return std::pair{*id, NodeWriteRecord{std::move(*props), 0, {}}};
}

struct EdgeArgs {
  std::string edge_type;
  NodeId src;
  NodeId dst;
  PropertyMap properties;
};

// edge_type, src, dst and (when `with_properties`) properties from `a`, in
// that order: every type is checked before the ids and the properties are
// converted. Nothing with the Python error set.
std::optional<EdgeArgs> edge_args(PyObject* const* a, bool with_properties) {
  auto edge_type = arg_str(a[0], "edge_type");
  if (!edge_type || !non_empty_name(*edge_type, "edge_type")) return std::nullopt;
  auto src_text = arg_str(a[1], "src");
  if (!src_text) return std::nullopt;
  auto dst_text = arg_str(a[2], "dst");
  if (!dst_text) return std::nullopt;
  if (with_properties && !arg_dict(a[3], "properties")) return std::nullopt;
  auto src = parse_node_id(*src_text);
  if (!src) return std::nullopt;
  auto dst = parse_node_id(*dst_text);
  if (!dst) return std::nullopt;
  EdgeArgs out{std::string(*edge_type), *src, *dst, {}};
  if (with_properties) {
    auto props = properties_from_dict(a[3]);
    if (!props) return std::nullopt;
    out.properties = std::move(*props);
  }
  return out;
}

}  // namespace

PyObject* client_upsert_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[3];
  auto b = enter("Client.upsert_node", kUpsertNode, self, args, kwargs, a);
  if (!b) return nullptr;
  auto label = arg_str(a[0], "label");
  if (!label || !non_empty_name(*label, "label")) return nullptr;
  auto node = node_id_and_record(a[1], a[2]);
  if (!node) return nullptr;
  const auto& [id, record] = *node;
  std::string label_text(*label);
  WriterCell& cell = *b->state().session;
  return none_or_raise(b->state().block_on([&] { return upsert_node_op(cell, label_text, id, record); }));
}

PyObject* client_upsert_node_with_labels(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[3];
  auto b = enter("Client.upsert_node_with_labels", kUpsertNodeLabels, self, args, kwargs, a);
  if (!b) return nullptr;
  auto labels = arg_str_sequence(a[0], "labels");
  if (!labels) return nullptr;
  for (const std::string& l : *labels) {
    if (!non_empty_name(l, "a label in labels")) return nullptr;
  }
  auto node = node_id_and_record(a[1], a[2]);
  if (!node) return nullptr;
  const auto& [id, record] = *node;
  WriterCell& cell = *b->state().session;
  return none_or_raise(b->state().block_on([&] { return upsert_node_with_labels_op(cell, *labels, id, record); }));
}

PyObject* client_tombstone_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  auto b = enter("Client.tombstone_node", kTombstoneNode, self, args, kwargs, a);
  if (!b) return nullptr;
  if (!arg_str(a[0], "label")) return nullptr;
  auto id_text = arg_str(a[1], "id");
  if (!id_text) return nullptr;
  auto id = parse_node_id(*id_text);
  if (!id) return nullptr;
  WriterCell& cell = *b->state().session;
  return none_or_raise(b->state().block_on([&] { return tombstone_node_op(cell, *id); }));
}

PyObject* client_upsert_edge(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[4];
  auto b = enter("Client.upsert_edge", kUpsertEdge, self, args, kwargs, a);
  if (!b) return nullptr;
  auto e = edge_args(a, true);
  if (!e) return nullptr;
  WriterCell& cell = *b->state().session;
  return none_or_raise(
      b->state().block_on([&] { return upsert_edge_op(cell, e->edge_type, e->src, e->dst, e->properties); }));
}

PyObject* client_tombstone_edge(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[3];
  auto b = enter("Client.tombstone_edge", kTombstoneEdge, self, args, kwargs, a);
  if (!b) return nullptr;
  auto e = edge_args(a, false);
  if (!e) return nullptr;
  WriterCell& cell = *b->state().session;
  return none_or_raise(b->state().block_on([&] { return tombstone_edge_op(cell, e->edge_type, e->src, e->dst); }));
}

PyObject* client_merge_nodes(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  auto b = enter("Client.merge_nodes", kMergeNodes, self, args, kwargs, a);
  if (!b) return nullptr;
  auto label = arg_str(a[0], "label");
  if (!label || !non_empty_name(*label, "label")) return nullptr;
  auto list = arg_list(a[1], "rows");
  if (!list) return nullptr;
  const bool row_by_row = merge_nodes_row_by_row();
  auto rows = node_rows(list->get(), row_by_row);
  if (!rows) return nullptr;
  std::string label_text(*label);
  WriterCell& cell = *b->state().session;
  return count_or_raise(b->state().block_on([&] {
    auto staged = merge_nodes_op(cell, label_text, *rows, row_by_row);
    // The staged records are copies: the rows go on another thread rather
    // than before the call returns.
    if (!row_by_row) runtime::Runtime::current_or_global().spawn_blocking([done = std::move(*rows)] {});
    return staged;
  }));
}

PyObject* client_merge_edges(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  auto b = enter("Client.merge_edges", kMergeEdges, self, args, kwargs, a);
  if (!b) return nullptr;
  auto edge_type = arg_str(a[0], "edge_type");
  if (!edge_type || !non_empty_name(*edge_type, "edge_type")) return nullptr;
  auto list = arg_list(a[1], "rows");
  if (!list) return nullptr;
  auto rows = edge_rows(list->get());
  if (!rows) return nullptr;
  std::string type_text(*edge_type);
  WriterCell& cell = *b->state().session;
  return count_or_raise(b->state().block_on([&] { return merge_edges_op(cell, type_text, *rows); }));
}

}  // namespace velk::py
