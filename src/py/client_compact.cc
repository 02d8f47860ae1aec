// compact() and acompact(): one leveled compaction pass, on the client's
// runtime (blocking the caller) or on the bridge runtime (completing an
// asyncio future), reported as a dict.
#include <memory>
#include <utility>

#include "core/free_memory.h"
#include "py/bridge.h"
#include "py/client.h"

namespace velk::py {

namespace {

// The report as a dict, keys in this order; null with the error set.
PyObject* compaction_report_to_dict(const CompactionReport& r) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  auto put = [&](const char* key, PyObject* value) {
    PyRef v = PyRef::steal(value);
    return v && PyDict_SetItemString(dict.get(), key, v.get()) == 0;
  };
  auto put_u64 = [&](const char* key, uint64_t value) { return put(key, PyLong_FromUnsignedLongLong(value)); };
  if (!put("applied", PyBool_FromLong(r.applied ? 1 : 0)) ||
      !put_u64("manifest_version_before", r.manifest_version_before) ||
      !put_u64("manifest_version_after", r.manifest_version_after) || !put_u64("l0_before", r.l0_before) ||
      !put_u64("l0_after", r.l0_after) || !put_u64("source_ssts_removed", r.source_ssts_removed) ||
      !put_u64("new_ssts_written", r.new_ssts_written) ||
      !put_u64("bloom_sidecars_written", r.bloom_sidecars_written)) {
    return nullptr;
  }
  return dict.release();
}

PyObject* to_python(const OpResult<CompactionReport>& r) {
  if (!r) return raise_op_error(r.error());
  return compaction_report_to_dict(*r);
}

}  // namespace

PyObject* client_compact(PyObject* self, PyObject*) {
  auto b = ClientBorrow::take(self);
  if (!b) return nullptr;
  ClientState& st = b->state();
  std::shared_ptr<WriterCell> cell = st.session;
  std::shared_ptr<CompactionLock> lock = st.compaction_lock;
  runtime::Runtime* rt = st.runtime.get();
  auto r = st.block_on([&] {
    auto pass = compact_pass(*cell, *lock, std::nullopt, rt, nullptr);
    release_free_memory();
    return pass;
  });
  return to_python(r);
}

namespace {

// Queues the pass on the bridge runtime and returns the asyncio future of
// the calling thread's running loop that it completes.
PyObject* start_acompact(std::shared_ptr<WriterCell> cell, std::shared_ptr<CompactionLock> lock) {
  auto target = LoopTarget::create();
  if (!target) return nullptr;

  // The place in the compaction queue is taken now, so passes run in the
  // order they were started. A cancel withdraws the pass until its install
  // holds the writer mutex; from then on it runs to the end, publish
  // included (the future is already marked cancelled).
  auto cancel = std::make_shared<PassCancel>();
  const WriterMutex::Ticket ticket = lock->enqueue();
  if (!target->on_cancel([cancel] { cancel->cancel(); })) {
    lock->cancel(ticket);
    target->release();
    return nullptr;
  }
  PyObject* future = Py_NewRef(target->future());

  // The blocking pool: the waits for the two mutexes must not hold a worker
  // that the merges' own fan-out could need.
  bridge_runtime().spawn_blocking([cell = std::move(cell), lock = std::move(lock), cancel, ticket,
                                   target = std::move(*target), task = BridgeTask::start()]() mutable {
    OpResult<CompactionReport> result = compact_pass(*cell, *lock, ticket, &bridge_runtime(), cancel.get());
    release_free_memory();
    // Both mutexes are free again before the interpreter lock is taken.
    cell.reset();
    lock.reset();
    task.finish(target, [&] { return to_python(result); });
  });
  return future;
}

}  // namespace

PyObject* client_acompact(PyObject* self, PyObject*) {
  std::shared_ptr<WriterCell> cell;
  std::shared_ptr<CompactionLock> lock;
  {
    auto b = ClientBorrow::take(self);
    if (!b) return nullptr;
    cell = b->state().session;
    lock = b->state().compaction_lock;
  }
  const int running = has_running_loop();
  if (running < 0) return nullptr;
  // Without a running loop the pass is queued when the awaitable first
  // runs, on the loop that runs it.
  if (running == 0) return new_deferred_call([cell, lock] { return start_acompact(cell, lock); });
  return start_acompact(std::move(cell), std::move(lock));
}

}  // namespace velk::py
