#include "storage/store_handle.h"

#include <fmt/format.h>

#include "storage/local/local_store.h"
#include "storage/memory_store.h"

namespace velk {

namespace {
// The bucket back ends arrive with their client; until then opening one
// fails the way a failed build would.
StoreUriError no_backend(const StoreUri& parsed, const char* store) {
  return StoreUriError::backend(
      parsed.uri, ObjectStoreError::generic(store, "this back end is not available in this build").to_string());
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
    case StoreScheme::S3: return std::unexpected(no_backend(parsed, "S3"));
    case StoreScheme::Gcs: return std::unexpected(no_backend(parsed, "GCS"));
    case StoreScheme::Azure: return std::unexpected(no_backend(parsed, "MicrosoftAzure"));
  }
  return h;
}

}  // namespace velk
