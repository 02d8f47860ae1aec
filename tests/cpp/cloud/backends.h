#pragma once

#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "storage/store/cloud/azure_store.h"
#include "storage/store/cloud/gcs_store.h"
#include "storage/store/object_store.h"

namespace velk::test {

// One back end of the conformance suite. `open` returns the store, or null
// with `skip` set when its service is not available.
struct Backend {
  std::string name;
  std::function<std::shared_ptr<ObjectStore>(std::string& skip)> open;
};

std::vector<Backend> all_backends();
inline void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

// Emulator mode with the development account, container "velk-test".
cloud::AzureConfig azure_test_config(const std::string& endpoint);
// Emulator mode, bucket "velk-test" (created by the gcs back end's open).
cloud::GcsConfig gcs_test_config(const std::string& endpoint);

}  // namespace velk::test
