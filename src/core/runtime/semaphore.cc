#include "core/runtime/semaphore.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/result.h"

namespace velk::runtime {

namespace {

struct Waiter {
  uint64_t need = 0;
  bool granted = false;
  bool cancelled = false;
};

}  // namespace

struct FifoSemaphore::State {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t available = 0;
  bool closed = false;
  std::deque<std::shared_ptr<Waiter>> queue;

  // Grants the head of the queue while it fits. Caller holds `mu`.
  void grant_locked() {
    bool any = false;
    while (!queue.empty() && queue.front()->need <= available) {
      available -= queue.front()->need;
      queue.front()->granted = true;
      queue.pop_front();
      any = true;
    }
    if (any) cv.notify_all();
  }

  void remove_locked(const std::shared_ptr<Waiter>& w) {
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (*it == w) {
        queue.erase(it);
        break;
      }
    }
    // A departed head may have been what held the next waiters back.
    grant_locked();
  }
};

FifoSemaphore::FifoSemaphore(uint64_t permits) : state_(std::make_shared<State>()) { state_->available = permits; }

FifoSemaphore::Outcome FifoSemaphore::acquire(uint64_t n, const CancellationToken* cancel) const {
  if (n == 0) return Outcome::Acquired;
  auto waiter = std::make_shared<Waiter>();
  waiter->need = n;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return Outcome::Closed;
    if (cancel && cancel->is_cancelled()) return Outcome::Cancelled;
    if (state_->queue.empty() && state_->available >= n) {
      state_->available -= n;
      return Outcome::Acquired;
    }
    state_->queue.push_back(waiter);
  }
  CancellationToken::Registration reg;
  if (cancel) {
    // The callback may outlive this call, so it holds its own references.
    reg = cancel->on_cancel([state = state_, waiter] {
      std::lock_guard lock(state->mu);
      waiter->cancelled = true;
      state->cv.notify_all();
    });
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return waiter->granted || waiter->cancelled || state_->closed; });
  if (waiter->granted) return Outcome::Acquired;
  state_->remove_locked(waiter);
  return waiter->cancelled ? Outcome::Cancelled : Outcome::Closed;
}

bool FifoSemaphore::try_acquire(uint64_t n) const {
  std::lock_guard lock(state_->mu);
  if (n == 0) return true;
  if (state_->closed || !state_->queue.empty() || state_->available < n) return false;
  state_->available -= n;
  return true;
}

void FifoSemaphore::release(uint64_t n) const {
  if (n == 0) return;
  std::lock_guard lock(state_->mu);
  VELK_ASSERT(state_->available <= UINT64_MAX - n, "semaphore permits overflow");
  state_->available += n;
  state_->grant_locked();
}

void FifoSemaphore::close() const {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->cv.notify_all();
}

uint64_t FifoSemaphore::available() const {
  std::lock_guard lock(state_->mu);
  return state_->available;
}

size_t FifoSemaphore::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

}  // namespace velk::runtime
