#pragma once

#include <cxxabi.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/result.h"
#include "core/runtime/future.h"
#include "core/runtime/runtime.h"

namespace velk::runtime {

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable not_full;
  std::condition_variable not_empty;
  std::deque<T> queue;
  size_t capacity;
  bool sender_closed = false;
  bool receiver_closed = false;
};
}  // namespace detail

// The producing end of a bounded channel. Move-only; destroying it closes the
// stream, so a producer that stops early (an error, an exception) still ends
// the consumer's input.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { close(); }

  // Queues `value`, blocking while the channel holds `capacity` items. False
  // (the value is dropped) once the receiving end has closed or gone.
  bool send(T value) {
    if (!s_) return false;
    std::unique_lock lock(s_->mu);
    s_->not_full.wait(lock, [&] { return s_->receiver_closed || s_->queue.size() < s_->capacity; });
    if (s_->receiver_closed || s_->sender_closed) return false;
    s_->queue.push_back(std::move(value));
    lock.unlock();
    s_->not_empty.notify_one();
    return true;
  }

  // Ends the stream: the receiver takes what is queued, then sees the end.
  void close() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      s_->sender_closed = true;
    }
    s_->not_empty.notify_all();
    s_.reset();
  }

  // True when the receiving end has closed or gone (a send would fail).
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return s_->receiver_closed;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

// The consuming end. receive() blocks the thread, so it belongs on the
// blocking pool, never on a runtime worker. Destroying it closes the channel:
// the sender's next send fails and queued items are released.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next item in send order; nothing once the sender has closed and the
  // queue is drained, or after this end closed.
  std::optional<T> receive() {
    if (!s_) return std::nullopt;
    std::unique_lock lock(s_->mu);
    s_->not_empty.wait(lock, [&] { return s_->sender_closed || !s_->queue.empty(); });
    if (s_->queue.empty()) return std::nullopt;
    T out = std::move(s_->queue.front());
    s_->queue.pop_front();
    lock.unlock();
    s_->not_full.notify_one();
    return out;
  }

  // Stops the stream from this side: queued items are dropped and blocked or
  // later sends fail.
  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->mu);
      s_->receiver_closed = true;
      dropped.swap(s_->queue);
    }
    s_->not_full.notify_all();
    s_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

// A channel holding at most `capacity` (at least 1) items in flight.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t capacity) {
  VELK_ASSERT(capacity > 0, "bounded channel needs a capacity");
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(std::move(s))};
}

// What joining a task gives: its result, or the text of why it died (an
// exception's what(), or that the runtime dropped it).
template <class R>
using Joined = std::expected<R, std::string>;

// Runs `f` on the blocking pool. An exception ending `f` is caught and
// becomes the join error's text; the caller words it ("... panicked: {}").
template <class F>
class JoinHandle {
 public:
  using Value = std::invoke_result_t<F>;
  JoinHandle(Runtime& rt, F f) : fut_(rt.spawn_blocking([f = std::move(f)]() mutable -> Joined<Value> {
                                   // Owned here so what `f` holds (a channel end) is released
                                   // before the join sees the result.
                                   F fn = std::move(f);
                                   try {
                                     if constexpr (std::is_void_v<Value>) {
                                       fn();
                                       return {};
                                     } else {
                                       return fn();
                                     }
                                   } catch (const abi::__forced_unwind&) {
                                     throw;  // thread teardown must not be swallowed
                                   } catch (const std::exception& e) {
                                     return std::unexpected(std::string(e.what()));
                                   } catch (...) {
                                     return std::unexpected(std::string("unknown exception"));
                                   }
                                 })) {}

  // Waits for the task.
  Joined<Value> join() {
    auto got = fut_.try_get();
    if (!got) return std::unexpected(std::string("the task was dropped"));
    return std::move(*got);
  }

 private:
  Future<Joined<Value>> fut_;
};

template <class F>
JoinHandle<F> spawn_joinable(Runtime& rt, F f) {
  return JoinHandle<F>(rt, std::move(f));
}

}  // namespace velk::runtime
