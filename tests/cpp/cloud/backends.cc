#include "cloud/backends.h"

#include <mutex>

#include "cloud/cloud_test_util.h"
#include "storage/store/cloud/azure_store.h"
#include "storage/store/cloud/gcs_store.h"
#include "storage/store/cloud/s3_store.h"
#include "storage/store/local/local_store.h"
#include "storage/store/memory_store.h"

namespace velk::test {

namespace {

constexpr const char* kBucket = "velk-test";

// Builds a store against its emulator and creates its bucket or container
// once per process (each instantiation has its own once flag).
template <class Build, class Create>
std::shared_ptr<ObjectStore> open_emulated(std::string& skip, const char* env, const std::string& name,
                                           const std::string& holder, Build build, Create create) {
  auto ep = service_endpoint(env);
  if (!ep) {
    skip = std::string(env) + " is not set (start the emulators with scripts/services.sh start)";
    return nullptr;
  }
  auto store = build(*ep);
  if (!store) {
    skip = name + " store did not build: " + store.error().to_string();
    return nullptr;
  }
  static std::once_flag once;
  static std::string create_error;
  std::call_once(once, [&] {
    auto r = create(**store);
    if (!r) create_error = r.error().to_string();
  });
  if (!create_error.empty()) {
    skip = "could not create the " + name + " test " + holder + ": " + create_error;
    return nullptr;
  }
  return *store;
}

std::shared_ptr<ObjectStore> open_s3(std::string& skip) {
  return open_emulated(
      skip, "VELK_TEST_S3_ENDPOINT", "S3", "bucket",
      [](const std::string& ep) {
        cloud::S3Config cfg;
        cfg.bucket = kBucket;
        cfg.endpoint = ep;
        cfg.allow_http = true;
        cfg.credentials = {"testing", "testing", std::nullopt};
        return cloud::build_s3_store(cfg);
      },
      [](auto& store) { return store.create_bucket(); });
}

std::shared_ptr<ObjectStore> open_azure(std::string& skip) {
  return open_emulated(
      skip, "VELK_TEST_AZURE_ENDPOINT", "Azure", "container",
      [](const std::string& ep) { return cloud::build_azure_store(azure_test_config(ep)); },
      [](auto& store) { return store.create_container(); });
}

std::shared_ptr<ObjectStore> open_gcs(std::string& skip) {
  return open_emulated(
      skip, "VELK_TEST_GCS_ENDPOINT", "GCS", "bucket",
      [](const std::string& ep) { return cloud::build_gcs_store(gcs_test_config(ep)); },
      [](auto& store) { return store.create_bucket(); });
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
