#include "core/runtime/cancellation.h"

#include <vector>

namespace velk::runtime {

void CancellationToken::cancel() const {
  std::vector<std::function<void()>> to_run;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
    for (auto& [id, fn] : state_->callbacks) to_run.push_back(std::move(fn));
    state_->callbacks.clear();
  }
  state_->cv.notify_all();
  for (auto& fn : to_run) fn();
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled.load(std::memory_order_acquire)) {
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      reg.state_ = state_;
      return reg;
    }
  }
  fn();
  return reg;
}

CancellationToken::Registration::~Registration() {
  if (id_ == 0) return;
  if (auto s = std::static_pointer_cast<State>(state_.lock())) {
    std::lock_guard lock(s->mu);
    s->callbacks.erase(id_);
  }
}

CancellationToken CancellationToken::child() const {
  CancellationToken c;
  // The child holds only a weak link back, so parents do not keep children alive.
  std::weak_ptr<State> weak_child = c.state_;
  auto reg = std::make_shared<Registration>(on_cancel([weak_child] {
    if (auto s = weak_child.lock()) {
      CancellationToken t;
      t.state_ = s;
      t.cancel();
    }
  }));
  // Keep the registration alive as long as the child exists.
  auto keep = c.on_cancel([reg] {});
  keep.id_ = 0;
  return c;
}

bool CancellationToken::sleep_for(std::chrono::nanoseconds d) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->cancelled.load(std::memory_order_acquire); });
}

}  // namespace velk::runtime
