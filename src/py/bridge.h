#pragma once

// The awaitable methods' side of the binding: the process-wide bridge
// runtime their work runs on, and the asyncio future that work completes on
// the caller's event loop.

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/runtime/runtime.h"
#include "py/pyapi.h"

namespace velk::py {

// One multi-threaded runtime for the whole process, created on first use and
// never shut down; distinct from every client's runtime.
runtime::Runtime& bridge_runtime();

// The asyncio future of one awaitable call, with the loop and the
// contextvars context it completes in. The references are released only by
// `release` (under the interpreter lock); a target dropped without it leaks
// them rather than touch Python without the lock.
class LoopTarget {
 public:
  LoopTarget() = default;
  LoopTarget(LoopTarget&& o) noexcept
      : loop_(std::exchange(o.loop_, nullptr)),
        future_(std::exchange(o.future_, nullptr)),
        context_(std::exchange(o.context_, nullptr)) {}
  LoopTarget(const LoopTarget&) = delete;
  LoopTarget& operator=(const LoopTarget&) = delete;
  LoopTarget& operator=(LoopTarget&&) = delete;

  // Needs the interpreter lock. Takes the calling thread's running loop (its
  // RuntimeError when there is none passes unchanged), creates the future
  // and copies the current context. Nothing with the error set.
  static std::optional<LoopTarget> create();

  PyObject* future() const { return future_; }

  // Fires `on_cancel` (with the interpreter lock, on the loop's thread) when
  // the future is cancelled. False with the error set.
  bool on_cancel(std::function<void()> on_cancel) const;

  // Needs the interpreter lock. Hands `result` (stolen; null: the pending
  // exception) to the future through the loop's thread-safe call, unless the
  // future is already done; the loop's own thread completes it. Any error
  // on the way is dropped: nobody is left to see it.
  void deliver(PyObject* result);

  // Needs the interpreter lock.
  void release();

 private:
  PyObject* loop_ = nullptr;
  PyObject* future_ = nullptr;
  PyObject* context_ = nullptr;
};

// One bridge task, counted from its spawn (on a thread holding the
// interpreter lock) to its end. When the interpreter exits, its exit hook
// lets the counted tasks finish before finalisation begins: a thread that
// took the interpreter lock during finalisation would be torn down under
// our feet.
// Whether the calling thread runs an asyncio event loop: 1, 0, or -1 with
// the error set.
int has_running_loop();

// The awaitable of an awaitable method called without a running event loop
// (as in asyncio.run(client.acypher(q))): a coroutine that runs `start` on
// its first step, so on the loop that awaits it, and then waits on the
// asyncio future `start` returns (null with the error set). Nothing runs
// when it is never awaited. Needs the interpreter lock.
PyObject* new_deferred_call(std::function<PyObject*()> start);

class BridgeTask {
 public:
  // Needs the interpreter lock.
  static BridgeTask start();
  BridgeTask(BridgeTask&& o) noexcept : live_(std::exchange(o.live_, false)) {}
  BridgeTask(const BridgeTask&) = delete;
  BridgeTask& operator=(const BridgeTask&) = delete;
  BridgeTask& operator=(BridgeTask&&) = delete;
  ~BridgeTask();

  // Runs `fn` holding the interpreter lock; false (without running it) once
  // the interpreter is past its exit hook.
  bool with_interpreter(const std::function<void()>& fn);

  // With the interpreter lock: builds the result (null with the error set,
  // or a failed allocation, is delivered as the exception), hands it to
  // `target` and releases the target. Call it only once the engine's locks
  // are released.
  void finish(LoopTarget& target, const std::function<PyObject*()>& build);

 private:
  BridgeTask() = default;
  bool live_ = false;
};

}  // namespace velk::py
