#include "storage/store/testing/fault_store.h"

#include <thread>

namespace velk::testing {

struct FaultStore::State {
  struct Rule {
    uint64_t at = 0;  // absolute call number; 0 = every call
    std::optional<ObjectStoreError> error;
    std::chrono::milliseconds delay{0};
  };
  mutable std::mutex mu;
  std::map<StoreOp, uint64_t> calls;
  std::map<StoreOp, std::vector<Rule>> rules;
  std::map<StoreOp, std::function<void()>> hooks;
  std::optional<uint64_t> head_size;
  std::optional<ObjectPath> head_location;
  std::atomic<uint64_t> in_flight{0};
  std::atomic<uint64_t> max_in_flight{0};

  // Counts the call, runs its hook, applies its delays; returns its fault.
  std::optional<ObjectStoreError> enter(StoreOp op) {
    std::optional<ObjectStoreError> err;
    std::chrono::milliseconds delay{0};
    std::function<void()> hook;
    {
      std::lock_guard lock(mu);
      uint64_t n = ++calls[op];
      for (auto& r : rules[op]) {
        if (r.at != 0 && r.at != n) continue;
        if (r.error && !err) err = r.error;
        delay += r.delay;
      }
      if (auto it = hooks.find(op); it != hooks.end()) hook = it->second;
    }
    if (hook) hook();
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    return err;
  }

  uint64_t next_call(StoreOp op, uint64_t n) {
    std::lock_guard lock(mu);
    return calls[op] + n;
  }
};

namespace {

class FaultUpload final : public MultipartUpload {
 public:
  FaultUpload(std::shared_ptr<FaultStore::State> s, std::unique_ptr<MultipartUpload> inner)
      : s_(std::move(s)), inner_(std::move(inner)) {}

  ObjectStoreResult<void> put_part(uint64_t n, Bytes data) override {
    uint64_t now = s_->in_flight.fetch_add(1) + 1;
    uint64_t prev = s_->max_in_flight.load();
    while (now > prev && !s_->max_in_flight.compare_exchange_weak(prev, now)) {
    }
    auto err = s_->enter(StoreOp::PutPart);
    ObjectStoreResult<void> r = err ? ObjectStoreResult<void>(std::unexpected(*err)) : inner_->put_part(n, std::move(data));
    s_->in_flight.fetch_sub(1);
    return r;
  }
  ObjectStoreResult<PutResult> complete() override {
    if (auto err = s_->enter(StoreOp::Complete)) return std::unexpected(*err);
    return inner_->complete();
  }
  ObjectStoreResult<void> abort() override {
    if (auto err = s_->enter(StoreOp::Abort)) return std::unexpected(*err);
    return inner_->abort();
  }
  std::string debug() const override { return "FaultUpload { inner: " + inner_->debug() + " }"; }

 private:
  std::shared_ptr<FaultStore::State> s_;
  std::unique_ptr<MultipartUpload> inner_;
};

}  // namespace

FaultStore::FaultStore(std::shared_ptr<ObjectStore> inner)
    : inner_(std::move(inner)), state_(std::make_shared<State>()) {}

void FaultStore::fail_nth(StoreOp op, uint64_t n, ObjectStoreError err) {
  uint64_t at = state_->next_call(op, n);
  std::lock_guard lock(state_->mu);
  state_->rules[op].push_back({at, std::move(err), {}});
}
void FaultStore::fail_always(StoreOp op, ObjectStoreError err) {
  std::lock_guard lock(state_->mu);
  state_->rules[op].push_back({0, std::move(err), {}});
}
void FaultStore::delay_nth(StoreOp op, uint64_t n, std::chrono::milliseconds d) {
  uint64_t at = state_->next_call(op, n);
  std::lock_guard lock(state_->mu);
  state_->rules[op].push_back({at, std::nullopt, d});
}
void FaultStore::delay_always(StoreOp op, std::chrono::milliseconds d) {
  std::lock_guard lock(state_->mu);
  state_->rules[op].push_back({0, std::nullopt, d});
}
void FaultStore::on(StoreOp op, std::function<void()> hook) {
  std::lock_guard lock(state_->mu);
  state_->hooks[op] = std::move(hook);
}
void FaultStore::lie_head_size(std::optional<uint64_t> size) {
  std::lock_guard lock(state_->mu);
  state_->head_size = size;
}
void FaultStore::lie_head_location(std::optional<ObjectPath> location) {
  std::lock_guard lock(state_->mu);
  state_->head_location = std::move(location);
}
void FaultStore::clear_rules() {
  std::lock_guard lock(state_->mu);
  state_->rules.clear();
  state_->hooks.clear();
  state_->head_size.reset();
  state_->head_location.reset();
}
uint64_t FaultStore::calls(StoreOp op) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->calls.find(op);
  return it == state_->calls.end() ? 0 : it->second;
}
uint64_t FaultStore::parts_in_flight() const { return state_->in_flight.load(); }
uint64_t FaultStore::max_parts_in_flight() const { return state_->max_in_flight.load(); }

#define VELK_FAULT(op) \
  if (auto err_ = state_->enter(op)) return std::unexpected(*err_)

ObjectStoreResult<PutResult> FaultStore::put_opts(const ObjectPath& path, Bytes payload, const PutOptions& opts) {
  VELK_FAULT(StoreOp::Put);
  return inner_->put_opts(path, std::move(payload), opts);
}

ObjectStoreResult<std::unique_ptr<MultipartUpload>> FaultStore::put_multipart(const ObjectPath& path) {
  VELK_FAULT(StoreOp::CreateMultipart);
  auto up = VELK_TRY(inner_->put_multipart(path));
  return std::unique_ptr<MultipartUpload>(std::make_unique<FaultUpload>(state_, std::move(up)));
}

ObjectStoreResult<GetResult> FaultStore::get_opts(const ObjectPath& path, const GetOptions& opts) {
  VELK_FAULT(opts.head ? StoreOp::Head : StoreOp::Get);
  auto r = VELK_TRY(inner_->get_opts(path, opts));
  if (opts.head) {
    std::lock_guard lock(state_->mu);
    if (state_->head_size) r.meta.size = *state_->head_size;
    if (state_->head_location) r.meta.location = *state_->head_location;
  }
  return r;
}

ObjectStoreResult<void> FaultStore::delete_object(const ObjectPath& path) {
  VELK_FAULT(StoreOp::Delete);
  return inner_->delete_object(path);
}

std::vector<ObjectStoreResult<ObjectMeta>> FaultStore::list(const ObjectPath& prefix) {
  if (auto err = state_->enter(StoreOp::List)) {
    std::vector<ObjectStoreResult<ObjectMeta>> out;
    out.emplace_back(std::unexpected(*err));
    return out;
  }
  return inner_->list(prefix);
}

ObjectStoreResult<ListResult> FaultStore::list_with_delimiter(const ObjectPath& prefix) {
  VELK_FAULT(StoreOp::List);
  return inner_->list_with_delimiter(prefix);
}

ObjectStoreResult<void> FaultStore::copy(const ObjectPath& from, const ObjectPath& to) {
  VELK_FAULT(StoreOp::Copy);
  return inner_->copy(from, to);
}
ObjectStoreResult<void> FaultStore::copy_if_not_exists(const ObjectPath& from, const ObjectPath& to) {
  VELK_FAULT(StoreOp::Copy);
  return inner_->copy_if_not_exists(from, to);
}
ObjectStoreResult<void> FaultStore::rename(const ObjectPath& from, const ObjectPath& to) {
  VELK_FAULT(StoreOp::Rename);
  return inner_->rename(from, to);
}
ObjectStoreResult<void> FaultStore::rename_if_not_exists(const ObjectPath& from, const ObjectPath& to) {
  VELK_FAULT(StoreOp::Rename);
  return inner_->rename_if_not_exists(from, to);
}

#undef VELK_FAULT

}  // namespace velk::testing
