// cypher() and acypher(): one Cypher statement under the client's writer
// mutex, on the client's runtime (blocking the caller) or on the bridge
// runtime (completing an asyncio future).
#include <memory>
#include <string>
#include <utility>

#include "py/bridge.h"
#include "py/client.h"
#include "py/cypher_values.h"
#include "core/env.h"
#include "core/env_version.h"
#include "core/free_memory.h"
#include "core/profile.h"
#include "py/query_result.h"
#include "query/run_cypher.h"

namespace velk::py {

namespace {

constexpr Param kCypherParams[] = {{"query", true}, {"params", false}};

// What one call hands to the engine, built on the calling thread.
struct CypherCall {
  std::shared_ptr<WriterCell> cell;
  CacheSet cache;
  std::string query;
  exec::Params params;
  // Fired by Ctrl-C during cypher() or by the cancel of acypher()'s future;
  // only a read statement stops for it (run_cypher).
  runtime::CancellationToken cancel;
};

// The argument checks and conversions, in parameter order.
std::optional<CypherCall> prepare(PyObject** a, const ClientBorrow& borrow) {
  auto query = arg_str(a[0], "query");
  if (!query) return std::nullopt;
  exec::Params params;
  if (a[1] != nullptr && a[1] != Py_None) {
    if (!arg_dict(a[1], "params")) return std::nullopt;
    auto converted = params_from_dict(a[1]);
    if (!converted) return std::nullopt;
    params = std::move(*converted);
  }
  const ClientState& st = borrow.state();
  return CypherCall{st.session, st.cache, std::string(*query), std::move(params), {}};
}

// A result this large came from a read whose freed buffers stay resident in
// the statement and pool threads' malloc arenas, where the caller's
// conversion of the result (to_arrow, rows) cannot reuse them. Handed back
// before the result goes out (a millisecond or so), they no longer stack
// under that conversion's peak. VELKDB_RELEASE_AFTER_LARGE_RESULTS=0 keeps
// them.
constexpr uint64_t kReleaseAfterResultBytes = uint64_t{4} << 20;

bool releases_after_large_results() {
  return env::per_environment([] { return env::switch_default_on("VELKDB_RELEASE_AFTER_LARGE_RESULTS"); });
}

// Runs the statement; the caller holds the writer mutex.
query::CypherResult run_statement(CypherCall& call) {
  auto r = query::run_cypher(*call.cell->session, call.cache, call.params, call.query, &call.cancel,
                             &call.cell->statements);
  if (r && r->rows.cell_bytes() >= kReleaseAfterResultBytes && releases_after_large_results()) {
    release_free_memory();
    // Counted always: tests see which statements released.
    profile::record("py::release_after_large_result", 0);
  }
  return r;
}

// The result of a kept short read run on the calling thread (short_read.h);
// none when the statement must go to the statement thread: the writer mutex
// is busy or queued for, or the statement is not a kept short read.
// VELKDB_STATEMENT_THREAD=1 sends every statement there.
std::optional<query::CypherResult> run_inline(CypherCall& call, ClientState& state) {
  if (env::per_environment([] { return env::switch_on("VELKDB_STATEMENT_THREAD"); })) return std::nullopt;
  WriterCell& cell = *call.cell;
  if (!cell.mutex.try_lock()) return std::nullopt;
  std::lock_guard guard(cell.mutex, std::adopt_lock);
  // What the statement spawns lands on the client's runtime, as on the
  // statement thread.
  runtime::Runtime::EnterGuard entered(state.runtime.get());
  auto r = query::run_kept_short_read(*cell.session, call.cache, call.params, call.query, &call.cancel,
                                      cell.statements);
  // Counted always: tests see which statements skipped the handoff.
  if (r) profile::record("py::inline_statement", 0);
  return r;
}

PyObject* raise_cypher_error(const query::CypherError& e) {
  using Class = query::CypherError::Class;
  PyObject* type = e.cls == Class::Value    ? PyExc_ValueError
                   : e.cls == Class::Memory ? PyExc_MemoryError
                                            : PyExc_RuntimeError;
  return raise(type, e.message);
}

// The result object of a finished statement, or null with its exception set.
PyObject* to_python(query::CypherResult r) {
  if (!r) return raise_cypher_error(r.error());
  return new_query_result(std::move(*r));
}

}  // namespace

PyObject* client_cypher(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  auto borrow = enter("Client.cypher", kCypherParams, self, args, kwargs, a);
  if (!borrow) return nullptr;
  auto call = prepare(a, *borrow);
  if (!call) return nullptr;
  if (auto r = run_inline(*call, borrow->state())) return to_python(std::move(*r));
  WriterCell& cell = *call->cell;
  // Ctrl-C stops a read where it stands; a write finishes and commits
  // first, unless the interrupt came while it waited for the writer mutex.
  // Either way the call then raises the KeyboardInterrupt.
  auto r = borrow->state().block_on_interruptible(
      [&]() -> query::CypherResult {
        std::lock_guard guard(cell.mutex);
        if (call->cancel.is_cancelled()) return std::unexpected(query::CypherError::runtime("statement withdrawn"));
        return run_statement(*call);
      },
      call->cancel);
  if (!r) return nullptr;
  return to_python(std::move(*r));
}

namespace {

// Queues the statement on the bridge runtime and returns the asyncio future
// of the calling thread's running loop that it completes.
PyObject* start_acypher(std::shared_ptr<CypherCall> call) {
  auto target = LoopTarget::create();
  if (!target) return nullptr;

  // The place in the writer queue is taken now, so statements run in the
  // order they were issued. A cancel before the statement takes the mutex
  // withdraws it; once it holds the mutex a read stops at its next deadline
  // poll, while a write runs, commit included, to the end (the future is
  // already marked cancelled).
  std::shared_ptr<WriterCell> cell = call->cell;
  const WriterMutex::Ticket ticket = cell->mutex.enqueue();
  if (!target->on_cancel([cell, ticket, cancel = call->cancel] {
        cell->mutex.cancel(ticket);
        cancel.cancel();
      })) {
    cell->mutex.cancel(ticket);
    target->release();
    return nullptr;
  }
  PyObject* future = Py_NewRef(target->future());

  // The blocking pool: the wait for the mutex must not hold a worker that
  // the statement's own fan-out could need.
  bridge_runtime().spawn_blocking([call = std::move(call), target = std::move(*target), ticket,
                                   task = BridgeTask::start()]() mutable {
    std::optional<query::CypherResult> result;
    if (call->cell->mutex.acquire(ticket)) {
      std::lock_guard guard(call->cell->mutex, std::adopt_lock);
      result = run_statement(*call);
    }
    // The mutex is released before the interpreter lock is taken, so a
    // synchronous call holding that lock while it waits for the mutex
    // always gets it.
    call.reset();
    // Without a result the statement was withdrawn by the future's cancel:
    // the future is done and takes nothing.
    task.finish(target, [&] { return result ? to_python(std::move(*result)) : Py_NewRef(Py_None); });
  });
  return future;
}

}  // namespace

PyObject* client_acypher(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  auto borrow = enter("Client.acypher", kCypherParams, self, args, kwargs, a);
  if (!borrow) return nullptr;
  auto prepared = prepare(a, *borrow);
  if (!prepared) return nullptr;
  auto call = std::make_shared<CypherCall>(std::move(*prepared));
  const int running = has_running_loop();
  if (running < 0) return nullptr;
  // Without a running loop (asyncio.run(client.acypher(q))) the statement
  // is queued when the awaitable first runs, on the loop that runs it.
  if (running == 0) return new_deferred_call([call] { return start_acypher(call); });
  return start_acypher(std::move(call));
}

}  // namespace velk::py
