// The _lib extension module.
#include <algorithm>

#include "core/profile.h"
#include "py/client.h"
#include "py/pyapi.h"
#include "py/query_result.h"
#include "storage/snapshot/engine_caches.h"
#include "storage/snapshot/snapshot.h"

namespace {

// Counters of the process-wide caches, for diagnostics and tests (not part
// of the public names): {"node_cache": (hits, misses, inserts) or None,
// "cache_set": whether the shared set exists, "table_adjacency": (count,
// bytes) of the dense adjacencies kept for later queries, which the cache
// budgets do not bound}.
PyObject* shared_cache_counters(PyObject*, PyObject*) {
  const auto& node = velk::shared_node_cache();
  velk::py::PyRef out = velk::py::PyRef::steal(PyDict_New());
  if (!out) return nullptr;
  velk::py::PyRef node_stats = node ? velk::py::PyRef::steal(Py_BuildValue(
                                          "(KKK)", static_cast<unsigned long long>(node->counters().hits.load()),
                                          static_cast<unsigned long long>(node->counters().misses.load()),
                                          static_cast<unsigned long long>(node->counters().inserts.load())))
                                    : velk::py::PyRef::borrow(Py_None);
  if (!node_stats || PyDict_SetItemString(out.get(), "node_cache", node_stats.get()) < 0) return nullptr;
  if (PyDict_SetItemString(out.get(), "cache_set", velk::shared_cache_set() ? Py_True : Py_False) < 0) return nullptr;
  const velk::KeptTableAdjacencies kept = velk::kept_table_adjacencies();
  velk::py::PyRef kept_stats = velk::py::PyRef::steal(Py_BuildValue(
      "(KK)", static_cast<unsigned long long>(kept.count), static_cast<unsigned long long>(kept.bytes)));
  if (!kept_stats || PyDict_SetItemString(out.get(), "table_adjacency", kept_stats.get()) < 0) return nullptr;
  return out.release();
}

// Call counts of the profiling registry by scope name, for tests that check
// which road a read took.
PyObject* profile_counts(PyObject*, PyObject*) {
  velk::py::PyRef out = velk::py::PyRef::steal(PyDict_New());
  if (!out) return nullptr;
  for (const auto& [name, stat] : velk::profile::snapshot()) {
    velk::py::PyRef count = velk::py::PyRef::steal(PyLong_FromUnsignedLongLong(stat.count));
    if (!count || PyDict_SetItemString(out.get(), name.c_str(), count.get()) < 0) return nullptr;
  }
  return out.release();
}

// Calls and total nanoseconds of each timed scope, for profiling runs
// (VELKDB_PROFILE_DUMP=1) that split a job into its stages.
PyObject* profile_times(PyObject*, PyObject*) {
  velk::py::PyRef out = velk::py::PyRef::steal(PyDict_New());
  if (!out) return nullptr;
  for (const auto& [name, stat] : velk::profile::snapshot()) {
    const auto nanos = static_cast<unsigned long long>(std::min<unsigned __int128>(stat.total_nanos, ~0ull));
    velk::py::PyRef pair = velk::py::PyRef::steal(Py_BuildValue("(KK)", static_cast<unsigned long long>(stat.count), nanos));
    if (!pair || PyDict_SetItemString(out.get(), name.c_str(), pair.get()) < 0) return nullptr;
  }
  return out.release();
}

PyMethodDef kModuleMethods[] = {
    {"_shared_cache_counters", shared_cache_counters, METH_NOARGS, nullptr},
    {"_profile_counts", profile_counts, METH_NOARGS, nullptr},
    {"_profile_times", profile_times, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "_lib",
    "Surfaces every public name of the extension; the package's __init__ re-exports them as velkdb.<name>.",
    -1,
    kModuleMethods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The module object of this process, once created.
PyObject* g_module = nullptr;

// Adds `value` (stolen) under `name`, first appending the name to __all__.
bool add_public(PyObject* module, const char* name, PyObject* value) {
  velk::py::PyRef owned = velk::py::PyRef::steal(value);
  if (!owned) return false;
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  PyObject* all = PyDict_GetItemString(dict, "__all__");
  velk::py::PyRef fresh;
  if (all == nullptr) {
    fresh = velk::py::PyRef::steal(PyList_New(0));
    if (!fresh || PyDict_SetItemString(dict, "__all__", fresh.get()) < 0) return false;
    all = fresh.get();
  }
  velk::py::PyRef key = velk::py::PyRef::steal(PyUnicode_FromString(name));
  if (!key || PyList_Append(all, key.get()) < 0) return false;
  return PyModule_AddObjectRef(module, name, owned.get()) == 0;
}

}  // namespace

extern "C" VELK_PY_EXPORT PyObject* PyInit__lib() {
  if (g_module != nullptr) {
    PyErr_SetString(PyExc_ImportError,
                    "velkdb._lib may only be initialized once per interpreter process");
    return nullptr;
  }
  velk::py::PyRef module = velk::py::PyRef::steal(PyModule_Create(&kModuleDef));
  if (!module) return nullptr;
  auto* client = reinterpret_cast<PyObject*>(velk::py::client_type());
  Py_INCREF(client);
  if (!add_public(module.get(), "Client", client)) return nullptr;
  auto* result = reinterpret_cast<PyObject*>(velk::py::query_result_type());
  Py_INCREF(result);
  if (!add_public(module.get(), "QueryResult", result)) return nullptr;
  if (!add_public(module.get(), "__version__", PyUnicode_FromString("2.4.0"))) return nullptr;
  g_module = module.release();
  Py_INCREF(g_module);
  return g_module;
}
