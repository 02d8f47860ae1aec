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

// True once the interpreter has begun to exit: bridge tasks then leave
// without taking the interpreter lock.
bool interpreter_exiting();

}  // namespace velk::py
