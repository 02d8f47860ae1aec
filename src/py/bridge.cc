#include "py/bridge.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "py/py_class.h"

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

// ---- The deferred call: a coroutine that starts its call when first run ----

struct DeferredObject {
  PyObject_HEAD
  std::unique_ptr<std::function<PyObject*()>> start;  // until the first step
  PyObject* inner;                    // the future's iterator while it runs
  bool done;
};

DeferredObject* as_deferred(PyObject* self) { return reinterpret_cast<DeferredObject*>(self); }

void deferred_finish(DeferredObject* d) {
  d->start.reset();
  Py_CLEAR(d->inner);
  d->done = true;
}

// Raises the exception that throw() was given, as a coroutine that is not
// running re-raises it.
PyObject* raise_thrown(PyObject* args) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  if (!PyArg_UnpackTuple(args, "throw", 1, 3, &type, &value, &tb)) return nullptr;
  if (PyExceptionInstance_Check(type)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(type)), type);
  } else if (PyExceptionClass_Check(type)) {
    PyErr_SetObject(type, value != nullptr ? value : Py_None);
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
  }
  return nullptr;
}

PyObject* deferred_send(PyObject* self, PyObject* value) {
  DeferredObject* d = as_deferred(self);
  if (d->done) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return nullptr;
  }
  if (d->inner == nullptr) {
    if (value != Py_None) {
      PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
      return nullptr;
    }
    // The loop that runs this step is the one the call completes on.
    PyRef future = PyRef::steal((*d->start)());
    d->start.reset();
    PyRef inner = future ? PyRef::steal(PyObject_CallMethod(future.get(), "__await__", nullptr)) : PyRef();
    if (!inner) {
      deferred_finish(d);
      return nullptr;
    }
    d->inner = inner.release();
  }
  PyObject* r = PyObject_CallMethod(d->inner, "send", "O", value);
  if (r == nullptr) deferred_finish(d);
  return r;
}

PyObject* deferred_next(PyObject* self) { return deferred_send(self, Py_None); }

PyObject* deferred_throw(PyObject* self, PyObject* args) {
  DeferredObject* d = as_deferred(self);
  if (d->inner == nullptr) {
    deferred_finish(d);
    return raise_thrown(args);
  }
  PyRef method = PyRef::steal(PyObject_GetAttrString(d->inner, "throw"));
  PyObject* r = method ? PyObject_Call(method.get(), args, nullptr) : nullptr;
  if (r == nullptr) deferred_finish(d);
  return r;
}

PyObject* deferred_close(PyObject* self, PyObject*) {
  DeferredObject* d = as_deferred(self);
  PyRef r = d->inner != nullptr ? PyRef::steal(PyObject_CallMethod(d->inner, "close", nullptr))
                                : PyRef::borrow(Py_None);
  deferred_finish(d);
  if (!r) return nullptr;
  Py_RETURN_NONE;
}

PyObject* deferred_self(PyObject* self) { return Py_NewRef(self); }

PyObject* deferred_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for DeferredCall");
  return nullptr;
}

void deferred_dealloc(PyObject* self) {
  DeferredObject* d = as_deferred(self);
  d->start.~unique_ptr();
  Py_CLEAR(d->inner);
  free_instance(self);
}

PyMethodDef kDeferredMethods[] = {
    {"send", deferred_send, METH_O, "send($self, value, /)\n--\n\nAdvances the call, as a coroutine's send."},
    {"throw", deferred_throw, METH_VARARGS, "throw($self, typ, val=None, tb=None, /)\n--\n\nRaises into the call."},
    {"close", deferred_close, METH_NOARGS, "close($self)\n--\n\nAbandons the call."},
};

PyType_Slot kDeferredSlots[] = {
    {Py_am_await, reinterpret_cast<void*>(deferred_self)},
    {Py_tp_iter, reinterpret_cast<void*>(deferred_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(deferred_next)},
};

PyTypeObject* deferred_type() {
  static PyTypeObject* type = create_class(
      ClassSpec{
          .qualified_name = "velkdb.DeferredCall",
          .doc = "The awaitable of an a-method called outside a running event loop; its call starts when it is "
                 "first awaited, on that loop.",
          .basicsize = static_cast<int>(sizeof(DeferredObject)),
          .dealloc = deferred_dealloc,
          .tp_new = deferred_new,
          .methods = kDeferredMethods,
          .extra_slots = kDeferredSlots,
      },
      "DeferredCall");
  return type;
}

}  // namespace

int has_running_loop() {
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return -1;
  PyRef loop = PyRef::steal(PyObject_CallMethod(asyncio.get(), "_get_running_loop", nullptr));
  if (!loop) return -1;
  return loop.get() != Py_None ? 1 : 0;
}

PyObject* new_deferred_call(std::function<PyObject*()> start) {
  PyTypeObject* type = deferred_type();
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  DeferredObject* d = as_deferred(self);
  new (&d->start) std::unique_ptr<std::function<PyObject*()>>(
      std::make_unique<std::function<PyObject*()>>(std::move(start)));
  d->inner = nullptr;
  d->done = false;
  return self;
}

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
