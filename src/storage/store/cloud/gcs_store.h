#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "storage/store/cloud/cloud_store.h"
#include "storage/store/cloud/http_client.h"
#include "storage/store/object_store.h"

namespace velk::cloud {

inline constexpr std::string_view kGcsDefaultEndpoint = "https://storage.googleapis.com";
inline constexpr std::string_view kGcsDefaultTokenUri = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kGcsScope = "https://www.googleapis.com/auth/devstorage.read_write";

// The fields of a service-account key file that signing needs.
struct GcsServiceAccount {
  std::string client_email;
  std::string private_key;  // PEM
  std::string private_key_id;
  std::string token_uri;
  std::string project_id;
};

// Reads a key file's JSON text. Error texts never quote the file's content.
Result<GcsServiceAccount, std::string> parse_service_account(std::string_view json);

// The signed OAuth JWT bearer assertion (RS256) for a token issued at
// `now_unix`, valid one hour.
Result<std::string, std::string> gcs_jwt_assertion(const GcsServiceAccount& account, int64_t now_unix);

// Settings of a Google Cloud Storage store.
struct GcsConfig {
  std::string bucket;
  // Path of a service-account key file, or the key file's JSON itself (the
  // text wins when both are set).
  std::optional<std::string> service_account_path;
  std::optional<std::string> service_account_key;
  // Base URL of the JSON API; default https://storage.googleapis.com.
  std::optional<std::string> endpoint;
  bool allow_http = false;
  // Talk to a storage emulator: no credentials are used or required, and
  // plain http to it is allowed.
  bool use_emulator = false;

  // GOOGLE_SERVICE_ACCOUNT (else GOOGLE_SERVICE_ACCOUNT_PATH, else
  // GOOGLE_APPLICATION_CREDENTIALS) as the key file path,
  // GOOGLE_SERVICE_ACCOUNT_KEY as the key itself, and STORAGE_EMULATOR_HOST
  // ("host:port" or a URL), which switches to emulator mode.
  static GcsConfig from_env();
};

class GcsStore;
// Checks the settings and reads the key file; sends nothing.
ObjectStoreResult<std::shared_ptr<GcsStore>> build_gcs_store(GcsConfig config);

// Every object's e_tag and version are both its generation: the number that
// GCS changes on every write of the object and checks in its write
// preconditions. An update-mode put therefore takes either field (they must
// agree when both are given).
class GcsStore final : public CloudStore, public std::enable_shared_from_this<GcsStore> {
 public:
  static constexpr const char* kStoreName = "GCS";
  // Parts of unfinished multipart uploads live under this bucket-level folder
  // until completion composes them; no namespace can be named like it.
  static constexpr std::string_view kUploadFolder = "_velk_uploads";

  GcsStore(GcsConfig config, std::string base_url, std::optional<GcsServiceAccount> account);

  ObjectStoreResult<PutResult> put_opts(const ObjectPath& path, Bytes payload, const PutOptions& opts) override;
  ObjectStoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& path) override;
  ObjectStoreResult<GetResult> get_opts(const ObjectPath& path, const GetOptions& opts) override;
  ObjectStoreResult<void> delete_object(const ObjectPath& path) override;
  std::vector<ObjectStoreResult<ObjectMeta>> list_with_offset(const ObjectPath& prefix,
                                                              const ObjectPath& offset) override;
  ObjectStoreResult<void> copy(const ObjectPath& from, const ObjectPath& to) override;
  ObjectStoreResult<void> copy_if_not_exists(const ObjectPath& from, const ObjectPath& to) override;

  std::string display() const override;
  std::string debug() const override;

  // Creates the bucket in `project`; an existing one is no error. For tests
  // and tools: the engine never creates buckets.
  ObjectStoreResult<void> create_bucket(std::string_view project = "velk");

  // Access tokens fetched so far (cached ones do not count).
  uint64_t tokens_fetched() const;

  // Internal, for the multipart upload: raw object-name operations.
  ObjectStoreResult<PutResult> upload(const std::string& name, std::string_view payload,
                                      std::optional<std::string> if_generation, bool idempotent,
                                      const runtime::CancellationToken* cancel, long& status, std::string& detail);
  ObjectStoreResult<PutResult> compose(const std::vector<std::string>& sources, const std::string& dest);
  ObjectStoreResult<void> delete_name(const std::string& name);

 private:
  Result<HttpResponse, HttpError> request(std::string method, std::string url, HeaderList headers,
                                          std::string_view body, const runtime::CancellationToken* cancel = nullptr,
                                          bool idempotent = true);
  Result<std::string, std::string> access_token();
  std::string object_url(std::string_view name) const;
  void list_pages(const ObjectPath& prefix, const std::optional<std::string>& start, bool delimited,
                  std::vector<ObjectStoreResult<ObjectMeta>>& items, std::vector<ObjectPath>* prefixes) override;

  GcsConfig config_;
  std::string base_url_;
  std::optional<GcsServiceAccount> account_;

  mutable std::mutex token_mu_;
  std::string token_;
  std::chrono::steady_clock::time_point token_expiry_{};
  uint64_t tokens_fetched_ = 0;
};

}  // namespace velk::cloud
