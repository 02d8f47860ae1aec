#include "py/bridge.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <utility>

namespace velk::py {

namespace {

// The bridge tasks in flight, those inside the interpreter, and whether the
// exit hook has run. Never destroyed: bridge threads may outlive statics.
struct ExitGate {
  std::mutex m;
  std::condition_variable cv;
  size_t tasks = 0;
  size_t in_python = 0;
  bool exiting = false;
};

ExitGate& gate() {
  static ExitGate* g = new ExitGate();
  return *g;
}

// The interpreter's exit hook, run with the interpreter lock before
// finalisation begins. Waits, with the lock released, for the tasks in
// flight (a cancelled one leaves at once, a running statement finishes and
// commits), then closes the gate so no task enters Python again.
PyObject* mark_exiting(PyObject*, PyObject*) {
  ExitGate& g = gate();
  Py_BEGIN_ALLOW_THREADS {
    // Released before the interpreter lock is taken back: a thread holding
    // that lock may be starting a task.
    std::unique_lock lock(g.m);
    g.cv.wait(lock, [&] { return g.tasks == 0; });
    g.exiting = true;
    g.cv.wait(lock, [&] { return g.in_python == 0; });
  }
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef kExitHook = {"_velkdb_bridge_exit", mark_exiting, METH_NOARGS, nullptr};

// Registers the exit hook once; a failure only loses the early warning.
void register_exit_hook() {
  static bool done = false;
  if (done) return;
  done = true;
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  PyRef fn = PyRef::steal(PyCFunction_New(&kExitHook, nullptr));
  PyRef r = atexit && fn ? PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get())) : PyRef();
  if (!r) PyErr_Clear();
}

// Runs on the loop's thread: completes the future unless it is done by now
// (cancelled meanwhile). Arguments: (future, is_error, value).
PyObject* complete_future(PyObject*, PyObject* args) {
  PyObject* future = nullptr;
  int is_error = 0;
  PyObject* value = nullptr;
  if (!PyArg_ParseTuple(args, "OpO", &future, &is_error, &value)) return nullptr;
  PyRef done = PyRef::steal(PyObject_CallMethod(future, "done", nullptr));
  if (!done) return nullptr;
  int truth = PyObject_IsTrue(done.get());
  if (truth < 0) return nullptr;
  if (truth == 1) Py_RETURN_NONE;
  return PyObject_CallMethod(future, is_error ? "set_exception" : "set_result", "O", value);
}

PyMethodDef kComplete = {"_velkdb_complete", complete_future, METH_VARARGS, nullptr};

constexpr const char* kHookCapsule = "velkdb.cancel_hook";

void free_hook(PyObject* capsule) {
  std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(PyCapsule_GetPointer(capsule, kHookCapsule)));
}

// The future's done callback: fires the hook when the future was cancelled.
PyObject* cancel_hook(PyObject* capsule, PyObject* future) {
  PyRef cancelled = PyRef::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  int truth = PyObject_IsTrue(cancelled.get());
  if (truth < 0) return nullptr;
  if (truth == 1) {
    auto* fn = static_cast<std::function<void()>*>(PyCapsule_GetPointer(capsule, kHookCapsule));
    if (fn == nullptr) return nullptr;
    (*fn)();
  }
  Py_RETURN_NONE;
}

PyMethodDef kCancelHook = {"_velkdb_cancel_hook", cancel_hook, METH_O, nullptr};

}  // namespace

runtime::Runtime& bridge_runtime() {
  // Never destroyed: its threads may still be parked when the process exits.
  static runtime::Runtime* rt =
      std::make_unique<runtime::Runtime>(runtime::Runtime::Options{.workers = 0, .max_blocking = 512}).release();
  return *rt;
}

BridgeTask BridgeTask::start() {
  ExitGate& g = gate();
  std::lock_guard lock(g.m);
  ++g.tasks;
  BridgeTask t;
  t.live_ = true;
  return t;
}

BridgeTask::~BridgeTask() {
  if (!live_) return;
  ExitGate& g = gate();
  {
    std::lock_guard lock(g.m);
    --g.tasks;
  }
  g.cv.notify_all();
}

bool BridgeTask::with_interpreter(const std::function<void()>& fn) {
  ExitGate& g = gate();
  {
    std::lock_guard lock(g.m);
    if (g.exiting) return false;
    ++g.in_python;
  }
  struct Leave {
    ExitGate& g;
    ~Leave() {
      {
        std::lock_guard lock(g.m);
        --g.in_python;
      }
      g.cv.notify_all();
    }
  } leave{g};
  PyGILState_STATE state = PyGILState_Ensure();
  fn();
  PyGILState_Release(state);
  return true;
}

void BridgeTask::finish(LoopTarget& target, const std::function<PyObject*()>& build) {
  with_interpreter([&] {
    PyObject* value = nullptr;
    try {
      value = build();
    } catch (const std::bad_alloc&) {
      value = raise_out_of_memory();
    }
    if (value == nullptr) name_memory_error();
    target.deliver(value);
    target.release();
  });
}

std::optional<LoopTarget> LoopTarget::create() {
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return std::nullopt;
  PyRef loop = PyRef::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  if (!loop) return std::nullopt;
  PyRef contextvars = PyRef::steal(PyImport_ImportModule("contextvars"));
  if (!contextvars) return std::nullopt;
  PyRef context = PyRef::steal(PyObject_CallMethod(contextvars.get(), "copy_context", nullptr));
  if (!context) return std::nullopt;
  PyRef future = PyRef::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return std::nullopt;
  register_exit_hook();
  LoopTarget t;
  t.loop_ = loop.release();
  t.future_ = future.release();
  t.context_ = context.release();
  return t;
}

bool LoopTarget::on_cancel(std::function<void()> fn) const {
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  PyRef capsule = PyRef::steal(PyCapsule_New(owned.get(), kHookCapsule, free_hook));
  if (!capsule) return false;
  owned.release();  // the capsule frees it
  PyRef callback = PyRef::steal(PyCFunction_New(&kCancelHook, capsule.get()));
  if (!callback) return false;
  PyRef r = PyRef::steal(PyObject_CallMethod(future_, "add_done_callback", "O", callback.get()));
  return static_cast<bool>(r);
}

void LoopTarget::deliver(PyObject* result) {
  PyRef value;
  bool is_error = false;
  if (result != nullptr) {
    value = PyRef::steal(result);
  } else {
    PyObject* type = nullptr;
    PyObject* exc = nullptr;
    PyObject* tb = nullptr;
    PyErr_Fetch(&type, &exc, &tb);
    PyErr_NormalizeException(&type, &exc, &tb);
    if (exc != nullptr && tb != nullptr) PyException_SetTraceback(exc, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    if (exc == nullptr) return;
    value = PyRef::steal(exc);
    is_error = true;
  }
  PyRef done = PyRef::steal(PyObject_CallMethod(future_, "done", nullptr));
  if (!done || PyObject_IsTrue(done.get()) != 0) {
    PyErr_Clear();
    return;
  }
  PyRef complete = PyRef::steal(PyCFunction_New(&kComplete, nullptr));
  PyRef method = complete ? PyRef::steal(PyObject_GetAttrString(loop_, "call_soon_threadsafe")) : PyRef();
  PyRef args = method ? PyRef::steal(Py_BuildValue("(OOOO)", complete.get(), future_, is_error ? Py_True : Py_False,
                                                   value.get()))
                      : PyRef();
  PyRef kwargs = args ? PyRef::steal(Py_BuildValue("{s:O}", "context", context_)) : PyRef();
  PyRef r = kwargs ? PyRef::steal(PyObject_Call(method.get(), args.get(), kwargs.get())) : PyRef();
  // A closed loop refuses the call; its future is past caring.
  if (!r) PyErr_Clear();
}

void LoopTarget::release() {
  Py_CLEAR(loop_);
  Py_CLEAR(future_);
  Py_CLEAR(context_);
}

}  // namespace velk::py
