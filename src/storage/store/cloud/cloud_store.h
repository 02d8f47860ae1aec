#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/store/cloud/http_client.h"
#include "storage/store/object_store.h"

namespace velk::cloud {

// What the S3, Azure Blob and GCS stores do alike. Requests, signing and
// error mapping stay with each store.
class CloudStore : public ObjectStore {
 public:
  std::vector<ObjectStoreResult<ObjectMeta>> list(const ObjectPath& prefix) override;
  ObjectStoreResult<ListResult> list_with_delimiter(const ObjectPath& prefix) override;

  HttpClient& http() { return http_; }

 protected:
  CloudStore(const char* store_name, HttpClient::Options http_options)
      : store_name_(store_name), http_(std::move(http_options)) {}

  // Every object under `prefix` (and, when `delimited`, the common prefixes
  // one level down), page by page. Entries and errors go to `items` in
  // order; a failed page ends the listing. `start`, where given, lets the
  // service skip the names before it.
  virtual void list_pages(const ObjectPath& prefix, const std::optional<std::string>& start, bool delimited,
                          std::vector<ObjectStoreResult<ObjectMeta>>& items, std::vector<ObjectPath>* prefixes) = 0;

  // A listing from the service's start position, held to the contract of
  // names strictly after `offset` whatever the service did with it.
  std::vector<ObjectStoreResult<ObjectMeta>> list_after(const ObjectPath& prefix, const ObjectPath& offset);

  // A read and a create-only write: the guarantee of a conditional copy
  // where the service's own cannot be relied on.
  ObjectStoreResult<void> copy_by_create(const ObjectPath& from, const ObjectPath& to);

  // A GET answered 416: the range is out of bounds or the object empty,
  // and its size (learnt from a HEAD through get_opts) decides which.
  ObjectStoreResult<GetResult> unsatisfiable_range(const ObjectPath& path, const GetOptions& opts);

  const char* store_name_;
  HttpClient http_;
};

}  // namespace velk::cloud
