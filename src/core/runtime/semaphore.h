#pragma once

#include <cstdint>
#include <memory>

#include "core/runtime/cancellation.h"

namespace velk::runtime {

// A counting semaphore that grants permits in arrival order, all of a
// request at once: a large request at the head of the queue holds back later
// small ones, so no request starves. A wait ends when the permits are granted,
// the semaphore is closed or the caller's token is cancelled; a cancelled or
// closed wait takes nothing. Copies share one semaphore.
class FifoSemaphore {
 public:
  enum class Outcome { Acquired, Cancelled, Closed };

  explicit FifoSemaphore(uint64_t permits);

  // Blocks until `n` permits are granted together. n = 0 is granted at once.
  Outcome acquire(uint64_t n, const CancellationToken* cancel = nullptr) const;
  // Takes `n` permits only when nobody waits and they are free now.
  bool try_acquire(uint64_t n) const;
  // Gives permits back and wakes the waiters that now fit, in order.
  void release(uint64_t n) const;
  // Fails every current and later wait; permits held stay held.
  void close() const;

  uint64_t available() const;
  size_t waiting() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velk::runtime
