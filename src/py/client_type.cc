// The Client class: constructor, release, the methods that read the
// client's fields directly, and the method table.
#include <fmt/format.h>

#include <exception>
#include <new>

#include "py/client.h"
#include "py/py_args.h"
#include "py/py_class.h"
#include "storage/snapshot/engine_caches.h"
#include "storage/store/paths.h"
#include "storage/session/writer_session.h"
#include "storage/store/store_handle.h"

namespace velk::py {

namespace {

constexpr uint64_t kDefaultCacheBytes = 64ull << 20;

constexpr Param kNewParams[] = {{"uri", true}, {"cache_bytes", false}};
constexpr Signature kNewSig{"Client.__new__", kNewParams};

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* argv[2];
  if (!parse_args(kNewSig, args, kwargs, argv)) return nullptr;
  auto uri = arg_str(argv[0], "uri");
  if (!uri) return nullptr;
  uint64_t cache_bytes = kDefaultCacheBytes;
  if (argv[1] != nullptr && argv[1] != Py_None) {
    auto v = arg_u64(argv[1], "cache_bytes");
    if (!v) return nullptr;
    cache_bytes = *v;
  }

  auto handle = StoreHandle::open(*uri);
  if (!handle) {
    const StoreUriError& e = handle.error();
    return raise(e.kind == StoreUriError::Kind::Backend ? PyExc_RuntimeError : PyExc_ValueError, e.to_string());
  }

  ClientState st;
  try {
    st.runtime = std::make_unique<runtime::Runtime>(runtime::Runtime::Options{.workers = 0, .max_blocking = 512});
  } catch (const std::exception& e) {
    return raise(PyExc_RuntimeError, fmt::format("failed to build the client runtime: {}", e.what()));
  }
  StoreHandle session_store = *handle;
  auto session = st.block_on([&session_store] { return WriterSession::open(session_store); });
  if (!session) {
    st.runtime->shutdown();
    return raise(PyExc_RuntimeError, fmt::format("velkdb storage error: {}", session.error().to_string()));
  }
  st.cache = client_cache_set(cache_bytes);
  (*session)->set_reader_cache(st.cache);
  st.session = std::make_shared<WriterCell>();
  st.session->session = std::move(*session);
  st.compaction_lock = std::make_shared<CompactionLock>();
  st.store = std::move(handle->store);
  st.prefix = std::move(handle->prefix);
  st.namespace_name = std::move(handle->namespace_name);

  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) {
    st.runtime->shutdown();
    return nullptr;
  }
  auto* obj = reinterpret_cast<ClientObject*>(self);
  new (&obj->state) ClientState(std::move(st));
  obj->borrow = 0;
  return self;
}

void client_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<ClientObject*>(self);
  ClientState& st = obj->state;
  // The runtime goes first: its threads finish before anything they might
  // still reach is released. None of them ever waits for the interpreter
  // lock, so waiting here while holding it cannot deadlock. The statement
  // thread is idle between calls and leaves at once.
  st.statement_thread.reset();
  if (st.runtime) st.runtime->shutdown();
  st.runtime.reset();
  st.session.reset();  // with it any staged, uncommitted batch
  st.compaction_lock.reset();
  st.store.reset();
  st.prefix.clear();
  st.namespace_name.clear();
  st.~ClientState();
  free_instance(self);
}

PyObject* client_cache_stats(PyObject* self, PyObject*) {
  auto b = ClientBorrow::take(self);
  if (!b) return nullptr;
  const CacheSet& cache = b->state().cache;
  const CacheStats& s = cache.stats();
  return Py_BuildValue("(KKKK)", static_cast<unsigned long long>(s.get(CacheStats::object_bytes_hits)),
                       static_cast<unsigned long long>(s.get(CacheStats::object_bytes_misses)),
                       static_cast<unsigned long long>(s.get(CacheStats::object_bytes_inserts)),
                       static_cast<unsigned long long>(cache.usage(CacheSet::Slot::ObjectBytes)));
}

PyObject* client_namespace_prefix(PyObject* self, PyObject*) {
  auto b = ClientBorrow::take(self);
  if (!b) return nullptr;
  const ClientState& st = b->state();
  return new_str(paths::join_under(st.prefix, st.namespace_name, {}).as_str());
}

PyObject* client_store_repr(PyObject* self, PyObject*) {
  auto b = ClientBorrow::take(self);
  if (!b) return nullptr;
  const ClientState& st = b->state();
  return new_str(st.store ? st.store->display() : std::string());
}

#define VELK_ARGS(fn) \
  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(VELK_ALLOC_GUARDED(fn))), METH_VARARGS | METH_KEYWORDS
#define VELK_NOARGS(fn) VELK_ALLOC_GUARDED(fn), METH_NOARGS

// Registration order is part of the interface; methods whose engine work
// has not landed yet are left out of the table until it does.
PyMethodDef kMethods[] = {
    {"upsert_node", VELK_ARGS(client_upsert_node),
     "upsert_node($self, label, id, properties)\n--\n\n"
     "Stage a node upsert into the current batch."},
    {"upsert_node_with_labels", VELK_ARGS(client_upsert_node_with_labels),
     "upsert_node_with_labels($self, labels, id, properties)\n--\n\n"
     "Stage a multi-label node upsert into the current batch. `labels` is the\n"
     "full label set the node carries; the node is keyed by `id` alone, so a\n"
     "later upsert with a different set replaces it (last-write-wins)."},
    {"tombstone_node", VELK_ARGS(client_tombstone_node),
     "tombstone_node($self, label, id)\n--\n\n"
     "Stage a node tombstone into the current batch."},
    {"upsert_edge", VELK_ARGS(client_upsert_edge),
     "upsert_edge($self, edge_type, src, dst, properties)\n--\n\n"
     "Stage an edge upsert into the current batch."},
    {"load_parquet_nodes", VELK_ARGS(client_load_parquet_nodes),
     "load_parquet_nodes($self, label, path, commit_every=0)\n--\n\n"
     "Bulk-load nodes from a Parquet file. Required column `node_id`\n"
     "(`FixedSizeBinary(16)` raw UUID); every other column becomes a\n"
     "property. `commit_every` rows per durability boundary (`0` leaves\n"
     "everything pending for a final `commit()` / `flush()`). Returns the\n"
     "number of rows loaded. This is the file-to-graph fast path, no\n"
     "per-row dict construction."},
    {"load_parquet_edges", VELK_ARGS(client_load_parquet_edges),
     "load_parquet_edges($self, edge_type, path, commit_every=0)\n--\n\n"
     "Bulk-load edges from a Parquet file. Required columns `src` / `dst`\n"
     "(`FixedSizeBinary(16)` endpoint UUIDs); every other column becomes a\n"
     "property. Endpoint nodes must already exist, so load the node files\n"
     "first. Returns the number of edges loaded."},
    {"tombstone_edge", VELK_ARGS(client_tombstone_edge),
     "tombstone_edge($self, edge_type, src, dst)\n--\n\n"
     "Stage an edge tombstone into the current batch."},
    {"commit", VELK_NOARGS(client_commit),
     "commit($self)\n--\n\n"
     "Durably commit the current batch (WAL append + manifest CAS).\n"
     "Returns the last LSN persisted, or `None` when the batch was empty."},
    {"flush", VELK_NOARGS(client_flush),
     "flush($self)\n--\n\n"
     "Flush the memtable into L0 SSTs."},
    {"compact", VELK_NOARGS(client_compact),
     "compact($self)\n--\n\n"
     "Run one leveled compaction pass.\n"
     "\n"
     "The expensive prepare phase (object reads, row merging, vector/full-text\n"
     "index builds, and object writes) runs without the writer mutex. The\n"
     "mutex is held only while capturing a basis and while installing the\n"
     "prepared manifest update. Returns a dict describing the pass."},
    {"acompact", VELK_NOARGS(client_acompact),
     "acompact($self)\n--\n\n"
     "Async sibling of [`Client::compact`]. Returns an awaitable that\n"
     "resolves to the same report dict: inside a running event loop an\n"
     "asyncio future (the pass is queued at once); outside one a coroutine\n"
     "that queues it when first awaited, on that loop."},
    {"lookup_node", VELK_ARGS(client_lookup_node),
     "lookup_node($self, label, id)\n--\n\n"
     "Look up a single node by `(label, id)`."},
    {"out_edges", VELK_ARGS(client_out_edges),
     "out_edges($self, edge_type, src)\n--\n\n"
     "All outgoing edges of `(edge_type, src)`."},
    {"in_edges", VELK_ARGS(client_in_edges),
     "in_edges($self, edge_type, dst)\n--\n\n"
     "All incoming edges of `(edge_type, dst)`."},
    {"scan_label", VELK_ARGS(client_scan_label),
     "scan_label($self, label)\n--\n\n"
     "All nodes under `label` (memtable + SSTs, last-write-wins)."},
    {"scan_edge_type", VELK_ARGS(client_scan_edge_type),
     "scan_edge_type($self, edge_type)\n--\n\n"
     "All edges of `edge_type` (memtable + SSTs, last-write-wins)."},
    {"merge_nodes", VELK_ARGS(client_merge_nodes),
     "merge_nodes($self, label, rows)\n--\n\n"
     "Stage a batch of node upserts with a single hop into the runtime and the\n"
     "writer lock. Each row is a dict that must contain a string `id` (a UUID);\n"
     "every other key becomes a node property. Returns the count of staged\n"
     "rows. Like `upsert_node`, the mutations are durable only after a later\n"
     "`commit()`."},
    {"merge_edges", VELK_ARGS(client_merge_edges),
     "merge_edges($self, edge_type, rows)\n--\n\n"
     "Stage a batch of edge upserts. Each row is a dict that must contain the\n"
     "strings `src` and `dst` (UUIDs); every other key becomes an edge\n"
     "property. Returns the count of staged rows. Like `upsert_edge`, the\n"
     "mutations are durable only after a later `commit()`."},
    {"scan_label_arrow", VELK_ARGS(client_scan_label_arrow),
     "scan_label_arrow($self, label)\n--\n\n"
     "All nodes under `label` as a pyarrow Table: the columns id, label,\n"
     "labels, lsn and schema_version, then one column per property name\n"
     "(null where a node lacks it). A property whose values no one Arrow\n"
     "type holds (a list on one node, a str on another) raises RuntimeError\n"
     "naming the column and the kinds met."},
    {"load_vault", VELK_ARGS(client_load_vault),
     "load_vault($self, path, label=\"Note\", edge_type=\"LINKS_TO\", commit_every=1000, prune=False, placeholders=False)\n--\n\n"
     "Load a markdown vault into this namespace as a graph.\n"
     "\n"
     "Each `.md` note under `path` becomes a node (default label `Note`), each\n"
     "`[[wikilink]]` an edge (default type `LINKS_TO`). YAML frontmatter becomes\n"
     "node properties and the raw note body a `body` property. Unlike\n"
     "`upsert_node` / `upsert_edge`, the load is committed before this method\n"
     "returns.\n"
     "\n"
     "With `prune=True` the load mirrors the vault: notes and links removed\n"
     "since a previous load are tombstoned. The default is additive.\n"
     "\n"
     "String tags become shared `:Tag` nodes linked by `:TAGGED` edges.\n"
     "`placeholders=True` gives unresolved link and embed targets a stub\n"
     "`:Note` with `placeholder: true`.\n"
     "\n"
     "Returns a report dict with the keys notes_loaded, links_resolved,\n"
     "links_dangling, embeds_resolved, embeds_dangling, name_collisions,\n"
     "aliases_registered, notes_pruned, links_pruned, embeds_pruned,\n"
     "tags_loaded, tag_links, tags_pruned, tag_links_pruned, subtag_edges,\n"
     "subtag_edges_pruned, placeholders_created and commit_batches."},
    {"cypher", VELK_ARGS(client_cypher),
     "cypher($self, query, params=None)\n--\n\n"
     "Run a Cypher query synchronously and return a [`QueryResult`].\n"
     "\n"
     "`params` is an optional `dict[str, Any]` whose values are\n"
     "converted to [`velkdb_query::RuntimeValue`] (`None`, `bool`,\n"
     "`int`, `float`, `str`, `bytes`, `list`, `dict`,\n"
     "`datetime.date`, `datetime.datetime` are all accepted; pass\n"
     "`list[float]` for vector parameters).\n"
     "\n"
     "Writes (CREATE / SET / DELETE / MERGE / REMOVE) are durably\n"
     "committed (WAL append + manifest CAS) **before this method\n"
     "returns** \u2014 the executor calls `commit_batch()` internally at\n"
     "the end of every write plan. Call `client.flush()` to push the\n"
     "memtable into L0 SSTs once enough writes have accumulated."},
    {"acypher", VELK_ARGS(client_acypher),
     "acypher($self, query, params=None)\n--\n\n"
     "Async sibling of [`Client::cypher`]. Returns an awaitable that\n"
     "resolves to a [`QueryResult`]: inside a running event loop an asyncio\n"
     "future (the statement is queued at once, in call order); outside one\n"
     "(`asyncio.run(client.acypher(q))`) a coroutine that queues it when\n"
     "first awaited, on that loop."},
    {"cache_stats", VELK_NOARGS(client_cache_stats),
     "cache_stats($self)\n--\n\n"
     "Return `(hits, misses, inserts, usage_bytes)` for the cache."},
    {"namespace_prefix", VELK_NOARGS(client_namespace_prefix), "namespace_prefix($self)\n--\n\n"},
    {"store_repr", VELK_NOARGS(client_store_repr),
     "store_repr($self)\n--\n\n"
     "Inspect the absolute URI form of the underlying store, for\n"
     "debugging."},
};

constexpr const char* kClientDoc =
    "Client(uri, cache_bytes=None)\n--\n\n"
    "A handle on one namespace of an object store: it joins the object store,\n"
    "the namespace's writer session and an asynchronous runtime that drives\n"
    "every asynchronous storage call from synchronous Python.";

}  // namespace

PyTypeObject* client_type() {
  static PyTypeObject* type = create_class(
      ClassSpec{
          .qualified_name = "velkdb.Client",
          .doc = kClientDoc,
          .basicsize = static_cast<int>(sizeof(ClientObject)),
          .dealloc = client_dealloc,
          .tp_new = VELK_ALLOC_GUARDED(client_new),
          .methods = kMethods,
          .extra_slots = {},
      },
      "Client");
  return type;
}

std::optional<ClientBorrow> ClientBorrow::take(PyObject* self) {
  if (!PyObject_TypeCheck(self, client_type())) {
    raise(PyExc_TypeError, cannot_convert(self, "Client"));
    return std::nullopt;
  }
  auto* obj = reinterpret_cast<ClientObject*>(self);
  if (obj->borrow == -1) {
    raise(PyExc_RuntimeError, "Already mutably borrowed");
    return std::nullopt;
  }
  ++obj->borrow;
  Py_INCREF(self);
  return ClientBorrow(obj);
}

ClientBorrow::~ClientBorrow() {
  if (obj_ == nullptr) return;
  --obj_->borrow;
  Py_DECREF(reinterpret_cast<PyObject*>(obj_));
}

PyObject* raise_op_error(const OpError& e) {
  return raise(e.cls == OpError::Class::Value ? PyExc_ValueError : PyExc_RuntimeError, e.message);
}

}  // namespace velk::py
