#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "storage/store/cloud/cloud_store.h"
#include "storage/store/cloud/http_client.h"
#include "storage/store/object_store.h"

namespace velk::cloud {

// The storage emulator's published development account and its key. Used
// only in emulator mode, and only when no key was configured.
inline constexpr std::string_view kAzureEmulatorAccount = "devstoreaccount1";
inline constexpr std::string_view kAzureEmulatorAccountKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
inline constexpr std::string_view kAzureEmulatorDefaultUrl = "http://127.0.0.1:10000";

// Settings of an Azure Blob store.
struct AzureConfig {
  std::string account;
  std::string container;
  // Without one: https://<account>.blob.core.windows.net; in emulator mode
  // the emulator URL, with the account as the first path part.
  std::optional<std::string> endpoint;
  bool allow_http = false;
  // Emulator mode permits plain http to a loopback endpoint.
  bool use_emulator = false;
  std::optional<std::string> access_key;  // base64 account key

  // AZURE_STORAGE_ACCOUNT_NAME, AZURE_STORAGE_ACCOUNT_KEY (else
  // AZURE_STORAGE_ACCESS_KEY), AZURE_STORAGE_ENDPOINT, AZURE_ALLOW_HTTP,
  // AZURE_STORAGE_USE_EMULATOR and, in emulator mode, AZURITE_BLOB_STORAGE_URL.
  static AzureConfig from_env();
};

class AzureStore;
// Checks the settings; sends nothing.
ObjectStoreResult<std::shared_ptr<AzureStore>> build_azure_store(AzureConfig config);

class AzureStore final : public CloudStore, public std::enable_shared_from_this<AzureStore> {
 public:
  static constexpr const char* kStoreName = "MicrosoftAzure";

  AzureStore(AzureConfig config, std::string container_url, std::string key);

  ObjectStoreResult<PutResult> put_opts(const ObjectPath& path, Bytes payload, const PutOptions& opts) override;
  ObjectStoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& path) override;
  ObjectStoreResult<GetResult> get_opts(const ObjectPath& path, const GetOptions& opts) override;
  ObjectStoreResult<void> delete_object(const ObjectPath& path) override;
  ObjectStoreResult<void> copy(const ObjectPath& from, const ObjectPath& to) override;
  ObjectStoreResult<void> copy_if_not_exists(const ObjectPath& from, const ObjectPath& to) override;

  std::string display() const override;
  std::string debug() const override;

  // Creates the container; an existing one is no error. For tests and tools.
  ObjectStoreResult<void> create_container();

  // Internal: one signed request to the container (`name` empty) or a blob.
  Result<HttpResponse, HttpError> request(std::string method, const std::string& name, std::string query,
                                          HeaderList headers, std::string_view body,
                                          const runtime::CancellationToken* cancel = nullptr, bool idempotent = true);
  static std::string error_detail(const HttpResponse& r);

 private:
  std::string blob_url(const std::string& name) const;
  ObjectStoreResult<void> copy_impl(const ObjectPath& from, const ObjectPath& to, bool create_only);
  // The service has no start position: `start` is never given (offset
  // listings are the generic filtered ones).
  void list_pages(const ObjectPath& prefix, const std::optional<std::string>& start, bool delimited,
                  std::vector<ObjectStoreResult<ObjectMeta>>& items, std::vector<ObjectPath>* prefixes) override;

  AzureConfig config_;
  std::string container_url_;
  std::string key_;  // decoded account key; empty: unsigned requests
};

// The Shared Key string-to-sign of a request (exposed for tests).
std::string azure_string_to_sign(const HttpRequest& req, std::string_view account);

}  // namespace velk::cloud
