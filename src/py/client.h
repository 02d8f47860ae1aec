#pragma once

// The Client object: its state, its type, and the borrow every method call
// takes of it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/runtime/runtime.h"
#include "py/client_ops.h"
#include "py/py_args.h"
#include "py/pyapi.h"
#include "py/statement_thread.h"
#include "storage/cache/cache_set.h"
#include "storage/store/object_store.h"

namespace velk::py {

// Fields in release order (see client_dealloc).
struct ClientState {
  std::unique_ptr<runtime::Runtime> runtime;
  // Started by the first interruptible call; stopped before the runtime.
  std::unique_ptr<StatementThread> statement_thread;
  std::shared_ptr<WriterCell> session;
  std::shared_ptr<CompactionLock> compaction_lock;
  std::shared_ptr<ObjectStore> store;
  std::string prefix;
  std::string namespace_name;
  CacheSet cache{CacheSetBudgets{}};

  // Runs `f` on the client's runtime and waits for it on the calling thread
  // (the interpreter lock stays held; `f` never touches Python).
  template <class F>
  auto block_on(F&& f) {
    return runtime->block_on(std::forward<F>(f));
  }

  // Like block_on, but `f` runs on the client's statement thread while the
  // calling thread waits, the interpreter lock still held, waking every
  // kSignalPoll to run the interpreter's pending signal handlers (only this
  // thread may: no runtime thread ever takes the lock). When a handler
  // raises (Ctrl-C's KeyboardInterrupt), `cancel` fires and the wait goes on
  // until `f` returns, since `f` borrows the call's state and decides for
  // itself whether it can stop early. Nothing, with the handler's exception
  // set, when one raised; the result is dropped then.
  template <class F>
  auto block_on_interruptible(F&& f, const runtime::CancellationToken& cancel)
      -> std::optional<std::invoke_result_t<F>> {
    if (!statement_thread) statement_thread = std::make_unique<StatementThread>(runtime.get());
    std::optional<std::invoke_result_t<F>> value;
    statement_thread->start([&] {
      try {
        value.emplace(f());
      } catch (const std::bad_alloc&) {
        // Left empty: raised as MemoryError below.
      }
    });
    bool raised = false;
    while (!statement_thread->wait_for(kSignalPoll)) {
      if (!raised && PyErr_CheckSignals() != 0) {
        raised = true;
        cancel.cancel();
      }
    }
    if (raised) return std::nullopt;
    if (!value) raise_out_of_memory();
    return value;
  }
  static constexpr std::chrono::milliseconds kSignalPoll{20};

  // A read of the committed state by `read(const QueryContext*)`, stopped
  // by Ctrl-C like a Cypher read: through block_on_interruptible, with the
  // context's cancellation as the token the read polls.
  template <class F>
  auto read_interruptible(F&& read) {
    runtime::QueryContext ctx;
    return block_on_interruptible([&] { return read(&ctx); }, ctx.cancel);
  }
};


struct ClientObject {
  PyObject_HEAD
  ClientState state;
  // 0 free, n > 0 shared borrows, -1 exclusive (never taken).
  int64_t borrow;
};

// The Client type, created on first use.
PyTypeObject* client_type();

// A shared borrow of a Client receiver for one method call.
class ClientBorrow {
 public:
  // Nothing with TypeError (not a Client) or RuntimeError (exclusively
  // borrowed) set.
  static std::optional<ClientBorrow> take(PyObject* self);
  ClientBorrow(ClientBorrow&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
  ClientBorrow(const ClientBorrow&) = delete;
  ClientBorrow& operator=(const ClientBorrow&) = delete;
  ClientBorrow& operator=(ClientBorrow&&) = delete;
  ~ClientBorrow();

  ClientState& state() const { return obj_->state; }

 private:
  explicit ClientBorrow(ClientObject* o) : obj_(o) {}
  ClientObject* obj_;
};

// Argument parsing and the receiver borrow, in the frame's order.
template <size_t N>
std::optional<ClientBorrow> enter(const char* function, const Param (&params)[N], PyObject* self, PyObject* args,
                                  PyObject* kwargs, PyObject** argv) {
  if (!parse_args(Signature{function, params}, args, kwargs, argv)) return std::nullopt;
  return ClientBorrow::take(self);
}

// Raises an engine operation's failure; returns null.
PyObject* raise_op_error(const OpError& e);

// Method bodies, in the order the class registers them.
PyObject* client_upsert_node(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_upsert_node_with_labels(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_tombstone_node(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_upsert_edge(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_load_parquet_nodes(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_load_parquet_edges(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_tombstone_edge(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_commit(PyObject* self, PyObject* unused);
PyObject* client_flush(PyObject* self, PyObject* unused);
PyObject* client_compact(PyObject* self, PyObject* unused);
PyObject* client_acompact(PyObject* self, PyObject* unused);
PyObject* client_lookup_node(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_out_edges(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_in_edges(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_scan_label(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_scan_edge_type(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_merge_nodes(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_merge_edges(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_scan_label_arrow(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_load_vault(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_cypher(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_acypher(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace velk::py
