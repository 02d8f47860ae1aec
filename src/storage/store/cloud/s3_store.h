#pragma once

#include <memory>
#include <optional>
#include <string>

#include "storage/store/cloud/cloud_store.h"
#include "storage/store/cloud/http_client.h"
#include "storage/store/cloud/sigv4.h"
#include "storage/store/object_store.h"

namespace velk::cloud {

// Settings of an S3 (or S3-compatible) store.
struct S3Config {
  std::string bucket;
  std::string region = "us-east-1";
  // Custom endpoint ("http://127.0.0.1:9000"); buckets are then addressed
  // path-style. Without one, AWS's regional endpoint, virtual-hosted style.
  std::optional<std::string> endpoint;
  bool allow_http = false;
  // Empty key id: requests go unsigned only when `skip_signature` is set,
  // otherwise they fail with a missing-credentials error.
  AwsCredentials credentials;
  bool skip_signature = false;

  // AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN, AWS_REGION
  // (else AWS_DEFAULT_REGION), AWS_ENDPOINT_URL_S3 (else AWS_ENDPOINT_URL),
  // AWS_ALLOW_HTTP and AWS_SKIP_SIGNATURE.
  static S3Config from_env();
};

class S3Store;
// Checks the settings; sends nothing.
ObjectStoreResult<std::shared_ptr<S3Store>> build_s3_store(S3Config config);

class S3Store final : public CloudStore, public std::enable_shared_from_this<S3Store> {
 public:
  static constexpr const char* kStoreName = "S3";

  S3Store(S3Config config, std::string base_url, bool path_style);

  ObjectStoreResult<PutResult> put_opts(const ObjectPath& path, Bytes payload, const PutOptions& opts) override;
  ObjectStoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& path) override;
  ObjectStoreResult<GetResult> get_opts(const ObjectPath& path, const GetOptions& opts) override;
  // S3 does not say whether the object was there: deleting a missing one succeeds.
  ObjectStoreResult<void> delete_object(const ObjectPath& path) override;
  std::vector<ObjectStoreResult<ObjectMeta>> list_with_offset(const ObjectPath& prefix,
                                                              const ObjectPath& offset) override;
  std::vector<ObjectStoreResult<ObjectPath>> delete_many(const std::vector<ObjectPath>& paths) override;
  ObjectStoreResult<void> copy(const ObjectPath& from, const ObjectPath& to) override;
  ObjectStoreResult<void> copy_if_not_exists(const ObjectPath& from, const ObjectPath& to) override;

  std::string display() const override;
  std::string debug() const override;

  // Creates the bucket; an existing one owned by us is no error. For tests
  // and tools: the engine never creates buckets.
  ObjectStoreResult<void> create_bucket();

  // Internal: one signed request to the bucket (`key` empty) or an object.
  Result<HttpResponse, HttpError> request(std::string method, const std::string& key, std::string query,
                                          HeaderList headers, std::string_view body,
                                          const runtime::CancellationToken* cancel = nullptr, bool idempotent = true);
  // The service's code and message from an error answer.
  static std::string error_detail(const HttpResponse& r);

 private:
  std::string object_url(const std::string& key) const;
  void list_pages(const ObjectPath& prefix, const std::optional<std::string>& start_after, bool delimited,
                  std::vector<ObjectStoreResult<ObjectMeta>>& items, std::vector<ObjectPath>* prefixes) override;

  S3Config config_;
  std::string base_url_;  // bucket URL without trailing "/"
  bool path_style_;
};

}  // namespace velk::cloud
