#pragma once

// A memory store for range-read tests: counts GETs and records their ranges,
// can hold GETs of chosen ranges until released, and can misreport the ETag
// of its answers.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "storage/store/memory_store.h"
#include "storage/store/testing/forwarding_store.h"

namespace velk::testing {

class GateStore final : public ForwardingStore {
 public:
  GateStore() : GateStore(InMemoryStore::create()) {}

  // GETs whose range starts at `start` wait until release().
  void hold_start(uint64_t start) {
    std::lock_guard g(mu_);
    held_.insert(start);
  }
  void release() {
    {
      std::lock_guard g(mu_);
      held_.clear();
    }
    cv_.notify_all();
  }
  // Every GET waits until release(); `in_flight` and `max_in_flight` count them.
  void hold_all() {
    std::lock_guard g(mu_);
    hold_all_ = true;
  }
  void release_all() {
    {
      std::lock_guard g(mu_);
      hold_all_ = false;
      held_.clear();
    }
    cv_.notify_all();
  }
  void lie_etag(std::optional<std::string> e) {
    std::lock_guard g(mu_);
    lie_etag_ = std::move(e);
  }

  uint64_t gets() const { return gets_; }
  // [start, end) of every GET so far; a GET without range reads [0, size).
  std::vector<std::pair<uint64_t, uint64_t>> ranges() const {
    std::lock_guard g(mu_);
    return ranges_;
  }
  void clear_ranges() {
    std::lock_guard g(mu_);
    ranges_.clear();
  }
  uint64_t in_flight() const { return in_flight_; }
  uint64_t max_in_flight() const { return max_in_flight_; }
  InMemoryStore& inner() { return *inner_; }

  ObjectStoreResult<GetResult> get_opts(const ObjectPath& path, const GetOptions& opts) override {
    if (opts.head) return inner_->get_opts(path, opts);
    gets_ += 1;
    const uint64_t now = ++in_flight_;
    uint64_t seen = max_in_flight_;
    while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
    }
    std::optional<std::string> lie;
    uint64_t size = 0;
    if (!opts.range)
      if (auto m = inner_->head(path)) size = m->size;
    {
      std::unique_lock g(mu_);
      const uint64_t start = opts.range ? opts.range->a : 0;
      ranges_.emplace_back(start, opts.range ? opts.range->b : size);
      cv_.wait(g, [&] { return !hold_all_ && !held_.contains(start); });
      lie = lie_etag_;
    }
    GetOptions o = opts;
    if (lie) o.if_match.reset();
    auto r = inner_->get_opts(path, o);
    if (r && lie) r->meta.e_tag = lie;
    --in_flight_;
    return r;
  }

  std::string display() const override { return "GateStore"; }
  std::string debug() const override { return "GateStore"; }

 private:
  explicit GateStore(std::shared_ptr<InMemoryStore> inner) : ForwardingStore(inner), inner_(std::move(inner)) {}

  std::shared_ptr<InMemoryStore> inner_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<uint64_t, uint64_t>> ranges_;
  std::set<uint64_t> held_;
  bool hold_all_ = false;
  std::optional<std::string> lie_etag_;
  std::atomic<uint64_t> gets_{0};
  std::atomic<uint64_t> in_flight_{0};
  std::atomic<uint64_t> max_in_flight_{0};
};

}  // namespace velk::testing
