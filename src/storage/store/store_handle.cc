#include "storage/store/store_handle.h"

#include <fmt/format.h>

#include "storage/store/cloud/azure_store.h"
#include "storage/store/cloud/gcs_store.h"
#include "storage/store/cloud/s3_store.h"
#include "storage/store/local/local_store.h"
#include "storage/store/memory_store.h"

namespace velk {

namespace {

// Each builder starts from its environment; a setting the URI gives
// overrides it, and a boolean that is not true leaves it alone.
ObjectStoreResult<std::shared_ptr<ObjectStore>> build_bucket_store(const StoreUri& u) {
  switch (u.scheme) {
    case StoreScheme::S3: {
      auto cfg = cloud::S3Config::from_env();
      cfg.bucket = u.bucket;
      if (u.region) cfg.region = *u.region;
      if (u.endpoint) cfg.endpoint = *u.endpoint;
      if (u.allow_http) cfg.allow_http = true;
      return VELK_TRY(cloud::build_s3_store(std::move(cfg)));
    }
    case StoreScheme::Gcs: {
      auto cfg = cloud::GcsConfig::from_env();
      cfg.bucket = u.bucket;
      if (u.service_account) {
        // The named file replaces any key the environment carries.
        cfg.service_account_path = *u.service_account;
        cfg.service_account_key.reset();
      }
      return VELK_TRY(cloud::build_gcs_store(std::move(cfg)));
    }
    case StoreScheme::Azure: {
      auto cfg = cloud::AzureConfig::from_env();
      cfg.account = u.bucket;
      cfg.container = u.container;
      if (u.endpoint) cfg.endpoint = *u.endpoint;
      if (u.allow_http) cfg.allow_http = true;
      if (u.use_emulator) cfg.use_emulator = true;
      return VELK_TRY(cloud::build_azure_store(std::move(cfg)));
    }
    default: break;
  }
  return std::unexpected(ObjectStoreError::generic("StoreHandle", "not a bucket store URI"));
}

}  // namespace

Result<StoreHandle, StoreUriError> StoreHandle::open(std::string_view uri) {
  auto parsed = VELK_TRY(parse_store_uri(uri));
  return open(parsed);
}

Result<StoreHandle, StoreUriError> StoreHandle::open(const StoreUri& parsed) {
  StoreHandle h;
  h.namespace_name = parsed.namespace_name;
  h.prefix = parsed.prefix;
  switch (parsed.scheme) {
    case StoreScheme::Memory:
      h.store = InMemoryStore::create();
      break;
    case StoreScheme::File: {
      auto store = LocalFileObjectStore::open(parsed.directory);
      if (!store) return std::unexpected(StoreUriError::backend(parsed.uri, store.error().to_string()));
      h.store = std::move(*store);
      break;
    }
    case StoreScheme::S3:
    case StoreScheme::Gcs:
    case StoreScheme::Azure: {
      auto store = build_bucket_store(parsed);
      if (!store) return std::unexpected(StoreUriError::backend(parsed.uri, store.error().to_string()));
      h.store = std::move(*store);
      break;
    }
  }
  return h;
}

}  // namespace velk
