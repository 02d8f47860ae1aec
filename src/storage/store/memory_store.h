#pragma once

#include <memory>

#include "storage/store/object_store.h"

namespace velk {

// An object store in process memory. Two stores share nothing; the objects
// are gone when the last holder lets go.
class InMemoryStore final : public ObjectStore {
 public:
  InMemoryStore();
  static std::shared_ptr<InMemoryStore> create() { return std::make_shared<InMemoryStore>(); }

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

  std::string display() const override { return "InMemory"; }
  std::string debug() const override { return "InMemory"; }
  bool completes_in_process() const override { return true; }
  bool shares_whole_objects() const override { return true; }

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace velk
