#pragma once

// A store that hands every call to another one: the base of test stores
// that watch or alter only some calls.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "storage/store/object_store.h"

namespace velk::testing {

class ForwardingStore : public ObjectStore {
 public:
  explicit ForwardingStore(std::shared_ptr<ObjectStore> inner) : inner_(std::move(inner)) {}

  ObjectStoreResult<PutResult> put_opts(const ObjectPath& p, Bytes b, const PutOptions& o) override {
    return inner_->put_opts(p, std::move(b), o);
  }
  ObjectStoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& p) override {
    return inner_->put_multipart(p);
  }
  ObjectStoreResult<GetResult> get_opts(const ObjectPath& p, const GetOptions& o) override {
    return inner_->get_opts(p, o);
  }
  ObjectStoreResult<void> delete_object(const ObjectPath& p) override { return inner_->delete_object(p); }
  std::vector<ObjectStoreResult<ObjectMeta>> list(const ObjectPath& p) override { return inner_->list(p); }
  ObjectStoreResult<ListResult> list_with_delimiter(const ObjectPath& p) override {
    return inner_->list_with_delimiter(p);
  }
  ObjectStoreResult<void> copy(const ObjectPath& a, const ObjectPath& b) override { return inner_->copy(a, b); }
  ObjectStoreResult<void> copy_if_not_exists(const ObjectPath& a, const ObjectPath& b) override {
    return inner_->copy_if_not_exists(a, b);
  }
  std::string display() const override { return inner_->display(); }
  std::string debug() const override { return inner_->debug(); }
  bool completes_in_process() const override { return inner_->completes_in_process(); }

 protected:
  const std::shared_ptr<ObjectStore>& inner() const { return inner_; }

 private:
  std::shared_ptr<ObjectStore> inner_;
};

}  // namespace velk::testing
