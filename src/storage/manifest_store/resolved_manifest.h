#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/uuid.h"
#include "storage/manifest/manifest.h"
#include "storage/manifest_store/sst_index.h"

namespace velk {

// One manifest version as the manifest store hands it out: the pointer that
// made it current, the manifest it names, what the store reported for the
// pointer object, and the shared index of its tables. Copies share the index.
struct ResolvedManifest {
  ManifestPointer pointer;
  Manifest manifest;
  // Entity tag and object version of the pointer object, as the read (or the
  // creating put) reported them; absent when the store gives none.
  std::optional<std::string> pointer_e_tag;
  std::optional<std::string> pointer_version;
  // Never null in a value returned by the manifest store.
  std::shared_ptr<const SstIndex> sst_index;
};

// Who publishes: the writer id and the epoch it holds the namespace with.
// Only the epoch takes part in the publication checks.
struct ManifestWriter {
  Uuid writer_id;
  std::uint64_t epoch = 0;
};

}  // namespace velk
