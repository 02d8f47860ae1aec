#pragma once

// A store that passes every call on to another one and remembers the paths
// it was asked to write, so that work which fails part-way (a compaction on
// a full disk) can take back the objects no manifest will ever name.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/store/object_store.h"

namespace velk {

class RecordingStore final : public ObjectStore {
 public:
  explicit RecordingStore(std::shared_ptr<ObjectStore> inner) : inner_(std::move(inner)) {}

  // Every path written through this store (a put, a multipart upload, the
  // target of a copy or rename), whether or not the write succeeded.
  std::vector<ObjectPath> written() const;
  // Deletes each of them, best effort; an object never written is not there.
  void delete_written();
  // The store written through, whose objects these are.
  const std::shared_ptr<ObjectStore>& inner() const { return inner_; }

  ObjectStoreResult<PutResult> put_opts(const ObjectPath& path, Bytes payload, const PutOptions& opts) override;
  ObjectStoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& path) override;
  ObjectStoreResult<GetResult> get_opts(const ObjectPath& path, const GetOptions& opts) override {
    return inner_->get_opts(path, opts);
  }
  ObjectStoreResult<void> delete_object(const ObjectPath& path) override { return inner_->delete_object(path); }
  std::vector<ObjectStoreResult<ObjectMeta>> list(const ObjectPath& prefix) override { return inner_->list(prefix); }
  ObjectStoreResult<ListResult> list_with_delimiter(const ObjectPath& prefix) override {
    return inner_->list_with_delimiter(prefix);
  }
  ObjectStoreResult<void> copy(const ObjectPath& from, const ObjectPath& to) override;
  ObjectStoreResult<void> copy_if_not_exists(const ObjectPath& from, const ObjectPath& to) override;
  ObjectStoreResult<void> rename(const ObjectPath& from, const ObjectPath& to) override;
  ObjectStoreResult<void> rename_if_not_exists(const ObjectPath& from, const ObjectPath& to) override;
  ObjectStoreResult<std::vector<Bytes>> get_ranges(const ObjectPath& path, const std::vector<GetRange>& ranges) override {
    return inner_->get_ranges(path, ranges);
  }
  std::vector<ObjectStoreResult<ObjectMeta>> list_with_offset(const ObjectPath& prefix,
                                                              const ObjectPath& offset) override {
    return inner_->list_with_offset(prefix, offset);
  }
  std::vector<ObjectStoreResult<ObjectPath>> delete_many(const std::vector<ObjectPath>& paths) override {
    return inner_->delete_many(paths);
  }
  // The inner store's names, so that caches keyed by them are shared.
  std::string display() const override { return inner_->display(); }
  std::string debug() const override { return inner_->debug(); }
  bool completes_in_process() const override { return inner_->completes_in_process(); }

 private:
  void note(const ObjectPath& path);

  std::shared_ptr<ObjectStore> inner_;
  mutable std::mutex mu_;
  std::vector<ObjectPath> written_;
};

}  // namespace velk
