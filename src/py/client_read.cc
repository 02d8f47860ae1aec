// The read methods: point reads around one node and the label and edge-type
// scans. They see committed data only; the results become plain dicts.
#include <string>
#include <vector>

#include "py/client.h"
#include "py/py_to_value.h"
#include "py/value_to_py.h"

namespace velk::py {

namespace {

constexpr Param kLookupNode[] = {{"label", true}, {"id", true}};
constexpr Param kOutEdges[] = {{"edge_type", true}, {"src", true}};
constexpr Param kInEdges[] = {{"edge_type", true}, {"dst", true}};
constexpr Param kScanLabel[] = {{"label", true}};
constexpr Param kScanEdgeType[] = {{"edge_type", true}};

// The (text, node id) pair of the point reads, checked in parameter order
// before the id is parsed.
struct TextAndId {
  std::string text;
  NodeId id;
};

std::optional<TextAndId> text_and_id(PyObject** a, const char* text_name, const char* id_name) {
  auto text = arg_str(a[0], text_name);
  if (!text) return std::nullopt;
  auto id_text = arg_str(a[1], id_name);
  if (!id_text) return std::nullopt;
  auto id = parse_node_id(*id_text);
  if (!id) return std::nullopt;
  return TextAndId{std::string(*text), *id};
}

PyObject* edges_method(const char* function, const Param (&params)[2], const char* id_name,
                       EdgeDirection direction, PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  auto b = enter(function, params, self, args, kwargs, a);
  if (!b) return nullptr;
  auto in = text_and_id(a, "edge_type", id_name);
  if (!in) return nullptr;
  WriterCell& cell = *b->state().session;
  const CacheSet& cache = b->state().cache;
  auto r = b->state().block_on([&] { return edges_op(cell, cache, in->text, in->id, direction); });
  if (!r) return raise_op_error(r.error());
  return edges_to_list(*r);
}

}  // namespace

PyObject* client_lookup_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  auto b = enter("Client.lookup_node", kLookupNode, self, args, kwargs, a);
  if (!b) return nullptr;
  auto in = text_and_id(a, "label", "id");
  if (!in) return nullptr;
  WriterCell& cell = *b->state().session;
  const CacheSet& cache = b->state().cache;
  auto r = b->state().block_on([&] { return lookup_node_op(cell, cache, in->text, in->id); });
  if (!r) return raise_op_error(r.error());
  if (!*r) Py_RETURN_NONE;
  return node_to_dict(**r);
}

PyObject* client_out_edges(PyObject* self, PyObject* args, PyObject* kwargs) {
  return edges_method("Client.out_edges", kOutEdges, "src", EdgeDirection::Outgoing, self, args, kwargs);
}

PyObject* client_in_edges(PyObject* self, PyObject* args, PyObject* kwargs) {
  return edges_method("Client.in_edges", kInEdges, "dst", EdgeDirection::Incoming, self, args, kwargs);
}

PyObject* client_scan_label(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  auto b = enter("Client.scan_label", kScanLabel, self, args, kwargs, a);
  if (!b) return nullptr;
  auto label = arg_str(a[0], "label");
  if (!label) return nullptr;
  std::string label_text(*label);
  WriterCell& cell = *b->state().session;
  const CacheSet& cache = b->state().cache;
  auto r = b->state().read_interruptible(
      [&](const runtime::QueryContext* ctx) { return scan_label_op(cell, cache, label_text, ctx); });
  if (!r) return nullptr;
  if (!*r) return raise_op_error(r->error());
  const GcPause paused;
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  StrCache names;
  size_t row = 0;
  for (const StoredNode& node : **r) {
    if (!convert_on(++row)) return nullptr;
    PyRef d = PyRef::steal(node_to_dict(node, names));
    if (!d || PyList_Append(list.get(), d.get()) < 0) return nullptr;
  }
  free_on_pool(*b->state().runtime, std::move(**r));
  return list.release();
}

PyObject* client_scan_edge_type(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  auto b = enter("Client.scan_edge_type", kScanEdgeType, self, args, kwargs, a);
  if (!b) return nullptr;
  auto edge_type = arg_str(a[0], "edge_type");
  if (!edge_type) return nullptr;
  std::string type_text(*edge_type);
  WriterCell& cell = *b->state().session;
  const CacheSet& cache = b->state().cache;
  auto r = b->state().read_interruptible(
      [&](const runtime::QueryContext* ctx) { return scan_edge_type_op(cell, cache, type_text, ctx); });
  if (!r) return nullptr;
  if (!*r) return raise_op_error(r->error());
  return edges_to_list(**r);
}

}  // namespace velk::py
