#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "storage/store/object_store.h"

// An object store wrapper for tests of failure paths: it fails or delays
// chosen calls, can misreport HEAD answers, and counts calls and concurrent
// part uploads.
namespace velk::testing {

enum class StoreOp { Put, Get, Head, List, Delete, Copy, Rename, CreateMultipart, PutPart, Complete, Abort };

class FaultStore final : public ObjectStore {
 public:
  explicit FaultStore(std::shared_ptr<ObjectStore> inner);

  // The n-th call of `op` counted from now (1 = the next one) fails with `err`.
  void fail_nth(StoreOp op, uint64_t n, ObjectStoreError err);
  // Every call of `op` from now fails with `err`.
  void fail_always(StoreOp op, ObjectStoreError err);
  // The n-th call of `op` from now (or every call) sleeps `d` before running.
  void delay_nth(StoreOp op, uint64_t n, std::chrono::milliseconds d);
  void delay_always(StoreOp op, std::chrono::milliseconds d);
  // Runs before every call of `op` (after the count, before faults).
  void on(StoreOp op, std::function<void()> hook);
  // HEAD answers report this size / location instead of the true one.
  void lie_head_size(std::optional<uint64_t> size);
  void lie_head_location(std::optional<ObjectPath> location);
  // Drops every rule; counters stay.
  void clear_rules();

  uint64_t calls(StoreOp op) const;
  uint64_t parts_in_flight() const;
  uint64_t max_parts_in_flight() const;

  ObjectStore& inner() { return *inner_; }

  ObjectStoreResult<PutResult> put_opts(const ObjectPath& path, Bytes payload, const PutOptions& opts) override;
  ObjectStoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& path) override;
  ObjectStoreResult<GetResult> get_opts(const ObjectPath& path, const GetOptions& opts) override;
  ObjectStoreResult<void> delete_object(const ObjectPath& path) override;
  std::vector<ObjectStoreResult<ObjectMeta>> list(const ObjectPath& prefix) override;
  ObjectStoreResult<ListResult> list_with_delimiter(const ObjectPath& prefix) override;
  ObjectStoreResult<void> copy(const ObjectPath& from, const ObjectPath& to) override;
  ObjectStoreResult<void> copy_if_not_exists(const ObjectPath& from, const ObjectPath& to) override;
  ObjectStoreResult<void> rename(const ObjectPath& from, const ObjectPath& to) override;
  ObjectStoreResult<void> rename_if_not_exists(const ObjectPath& from, const ObjectPath& to) override;
  std::string display() const override { return "FaultStore(" + inner_->display() + ")"; }
  std::string debug() const override { return "FaultStore { inner: " + inner_->debug() + " }"; }
  bool completes_in_process() const override { return inner_->completes_in_process(); }

  struct State;

 private:
  std::shared_ptr<ObjectStore> inner_;
  std::shared_ptr<State> state_;
};

}  // namespace velk::testing
