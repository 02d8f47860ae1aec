#include "cloud/backends.h"

#include <mutex>

#include "cloud/cloud_test_util.h"
#include "storage/cloud/azure_store.h"
#include "storage/cloud/gcs_store.h"
#include "storage/cloud/s3_store.h"
#include "storage/local/local_store.h"
#include "storage/memory_store.h"

namespace velk::test {

namespace {

constexpr const char* kBucket = "velk-test";

std::shared_ptr<ObjectStore> open_s3(std::string& skip) {
  auto ep = service_endpoint("VELK_TEST_S3_ENDPOINT");
  if (!ep) {
    skip = "VELK_TEST_S3_ENDPOINT is not set (start the emulators with scripts/services.sh start)";
    return nullptr;
  }
  cloud::S3Config cfg;
  cfg.bucket = kBucket;
  cfg.endpoint = *ep;
  cfg.allow_http = true;
  cfg.credentials = {"testing", "testing", std::nullopt};
  auto store = cloud::build_s3_store(cfg);
  if (!store) {
    skip = "S3 store did not build: " + store.error().to_string();
    return nullptr;
  }
  static std::once_flag once;
  static std::string bucket_error;
  std::call_once(once, [&] {
    auto r = (*store)->create_bucket();
    if (!r) bucket_error = r.error().to_string();
  });
  if (!bucket_error.empty()) {
    skip = "could not create the S3 test bucket: " + bucket_error;
    return nullptr;
  }
  return *store;
}

std::shared_ptr<ObjectStore> open_azure(std::string& skip) {
  auto ep = service_endpoint("VELK_TEST_AZURE_ENDPOINT");
  if (!ep) {
    skip = "VELK_TEST_AZURE_ENDPOINT is not set (start the emulators with scripts/services.sh start)";
    return nullptr;
  }
  auto store = cloud::build_azure_store(azure_test_config(*ep));
  if (!store) {
    skip = "Azure store did not build: " + store.error().to_string();
    return nullptr;
  }
  static std::once_flag once;
  static std::string container_error;
  std::call_once(once, [&] {
    auto r = (*store)->create_container();
    if (!r) container_error = r.error().to_string();
  });
  if (!container_error.empty()) {
    skip = "could not create the Azure test container: " + container_error;
    return nullptr;
  }
  return *store;
}

std::shared_ptr<ObjectStore> open_gcs(std::string& skip) {
  auto ep = service_endpoint("VELK_TEST_GCS_ENDPOINT");
  if (!ep) {
    skip = "VELK_TEST_GCS_ENDPOINT is not set (start the emulators with scripts/services.sh start)";
    return nullptr;
  }
  auto store = cloud::build_gcs_store(gcs_test_config(*ep));
  if (!store) {
    skip = "GCS store did not build: " + store.error().to_string();
    return nullptr;
  }
  static std::once_flag once;
  static std::string bucket_error;
  std::call_once(once, [&] {
    auto r = (*store)->create_bucket();
    if (!r) bucket_error = r.error().to_string();
  });
  if (!bucket_error.empty()) {
    skip = "could not create the GCS test bucket: " + bucket_error;
    return nullptr;
  }
  return *store;
}

std::shared_ptr<ObjectStore> open_local(std::string& skip) {
  // One directory per process, removed when the process ends.
  struct Dir {
    std::filesystem::path path = std::filesystem::temp_directory_path() / unique_root("local-store");
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Dir dir;
  auto store = LocalFileObjectStore::open(dir.path.string());
  if (!store) {
    skip = store.error().to_string();
    return nullptr;
  }
  return *store;
}

}  // namespace

cloud::AzureConfig azure_test_config(const std::string& endpoint) {
  cloud::AzureConfig cfg;
  cfg.account = std::string(cloud::kAzureEmulatorAccount);
  cfg.container = kBucket;
  cfg.endpoint = endpoint;
  cfg.use_emulator = true;
  return cfg;
}

cloud::GcsConfig gcs_test_config(const std::string& endpoint) {
  cloud::GcsConfig cfg;
  cfg.bucket = kBucket;
  cfg.endpoint = endpoint;
  cfg.use_emulator = true;
  return cfg;
}

std::vector<Backend> all_backends() {
  return {
      {"memory", [](std::string&) -> std::shared_ptr<ObjectStore> { return InMemoryStore::create(); }},
      {"local", open_local},
      {"s3", open_s3},
      {"azure", open_azure},
      {"gcs", open_gcs},
  };
}

}  // namespace velk::test
