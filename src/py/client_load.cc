// The bulk loaders: a Markdown vault and Parquet node and edge files.
#include <string>
#include <utility>

#include "py/client.h"
#include "py/load_ops.h"
#include "py/py_args.h"

namespace velk::py {

namespace {

constexpr Param kLoadVault[] = {{"path", true},          {"label", false}, {"edge_type", false},
                                {"commit_every", false}, {"prune", false}, {"placeholders", false}};

constexpr Param kLoadParquetNodes[] = {{"label", true}, {"path", true}, {"commit_every", false}};
constexpr Param kLoadParquetEdges[] = {{"edge_type", true}, {"path", true}, {"commit_every", false}};

PyObject* load_parquet(const char* function, const Param (&params)[3], const char* name_arg, bool edges,
                       PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[3];
  auto b = enter(function, params, self, args, kwargs, a);
  if (!b) return nullptr;
  auto name = arg_str(a[0], name_arg);
  if (!name) return nullptr;
  auto path = arg_path(a[1], "path");
  if (!path) return nullptr;
  uint64_t commit_every = 0;
  if (a[2]) {
    auto n = arg_u64(a[2], "commit_every");
    if (!n) return nullptr;
    commit_every = *n;
  }
  const std::string name_text(*name);
  const std::string path_text = std::move(*path);
  WriterCell& cell = *b->state().session;
  auto r = b->state().block_on([&] { return load_parquet_op(cell, name_text, path_text, commit_every, edges); });
  if (!r) return raise_op_error(r.error());
  return PyLong_FromUnsignedLongLong(*r);
}

// The report as a dict; "placeholders_created" follows "embeds_pruned".
PyObject* report_dict(const vault::VaultLoadReport& r) {
  const std::pair<const char*, uint64_t> items[] = {
      {"notes_loaded", r.notes_loaded},
      {"links_resolved", r.links_resolved},
      {"links_dangling", r.links_dangling},
      {"embeds_resolved", r.embeds_resolved},
      {"embeds_dangling", r.embeds_dangling},
      {"name_collisions", r.name_collisions},
      {"aliases_registered", r.aliases_registered},
      {"notes_pruned", r.notes_pruned},
      {"links_pruned", r.links_pruned},
      {"embeds_pruned", r.embeds_pruned},
      {"placeholders_created", r.placeholders_created},
      {"tags_loaded", r.tags_loaded},
      {"tag_links", r.tag_links},
      {"tags_pruned", r.tags_pruned},
      {"tag_links_pruned", r.tag_links_pruned},
      {"subtag_edges", r.subtag_edges},
      {"subtag_edges_pruned", r.subtag_edges_pruned},
      {"commit_batches", r.commit_batches},
  };
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : items) {
    PyRef v = PyRef::steal(PyLong_FromUnsignedLongLong(value));
    if (!v || PyDict_SetItemString(dict.get(), key, v.get()) < 0) return nullptr;
  }
  return dict.release();
}

}  // namespace

PyObject* client_load_parquet_nodes(PyObject* self, PyObject* args, PyObject* kwargs) {
  return load_parquet("Client.load_parquet_nodes", kLoadParquetNodes, "label", false, self, args, kwargs);
}

PyObject* client_load_parquet_edges(PyObject* self, PyObject* args, PyObject* kwargs) {
  return load_parquet("Client.load_parquet_edges", kLoadParquetEdges, "edge_type", true, self, args, kwargs);
}

PyObject* client_load_vault(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[6];
  auto b = enter("Client.load_vault", kLoadVault, self, args, kwargs, a);
  if (!b) return nullptr;
  auto path = arg_path(a[0], "path");
  if (!path) return nullptr;
  vault::VaultLoadOptions opts;
  if (a[1]) {
    auto label = arg_str(a[1], "label");
    if (!label) return nullptr;
    opts.label = std::string(*label);
  }
  if (a[2]) {
    auto edge_type = arg_str(a[2], "edge_type");
    if (!edge_type) return nullptr;
    opts.edge_type = std::string(*edge_type);
  }
  if (a[3]) {
    auto n = arg_u64(a[3], "commit_every");
    if (!n) return nullptr;
    opts.commit_every = *n;
  }
  if (a[4]) {
    auto prune = arg_bool(a[4], "prune");
    if (!prune) return nullptr;
    opts.prune = *prune;
  }
  if (a[5]) {
    auto placeholders = arg_bool(a[5], "placeholders");
    if (!placeholders) return nullptr;
    opts.placeholders = *placeholders;
  }
  const std::string root = std::move(*path);
  WriterCell& cell = *b->state().session;
  auto r = b->state().block_on([&] { return load_vault_op(cell, root, opts); });
  if (!r) return raise_op_error(r.error());
  return report_dict(*r);
}

}  // namespace velk::py
