#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "storage/store/object_store.h"
#include "storage/store/store_uri.h"

namespace velk {

// The opened store of one namespace. Copies share the store; the texts never
// change after opening.
struct StoreHandle {
  std::shared_ptr<ObjectStore> store;
  // Path prefix of every namespace of the store: empty for memory and local
  // stores, never beginning or ending with "/".
  std::string prefix;
  // The validated namespace.
  std::string namespace_name;

  // Parses the URI, validates the namespace and opens the back end. Sends no
  // request; may create directories for file:// stores.
  static Result<StoreHandle, StoreUriError> open(std::string_view uri);
  // Opens the back end of an already parsed URI.
  static Result<StoreHandle, StoreUriError> open(const StoreUri& parsed);

  // The store's display text; never holds credentials.
  std::string store_repr() const { return store ? store->display() : std::string(); }
};

}  // namespace velk
