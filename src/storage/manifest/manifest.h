#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_error.h"
#include "core/label_dict.h"
#include "core/result.h"
#include "core/schema.h"
#include "core/timestamp.h"
#include "core/uuid.h"
#include "storage/manifest/search_index_decl.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/manifest/wal_segment_descriptor.h"

namespace velk {

// One immutable version of a namespace's persistent state.
struct Manifest {
  std::uint64_t version = 0;
  std::uint64_t epoch = 0;
  Uuid writer_id;
  timestamp::Timestamp created_at;
  Schema schema;
  std::vector<SstDescriptor> ssts;
  std::vector<WalSegmentDescriptor> wal_segments;
  LabelDict label_dict;
  std::vector<VectorIndexDescriptor> vector_indexes;
  std::vector<TextIndexDescriptor> text_indexes;
  std::vector<SearchIndexBuildState> search_index_builds;
  std::vector<SearchLsmState> search_lsm;

  // The successor: version + 1, same epoch, the given writer, created now,
  // every section copied.
  Manifest next_version(const Uuid& writer) const;

  // Fails when a float field is not finite: such a document could not be
  // read back, and the namespace would never open again.
  Result<std::string, json::JsonError> to_json() const;
  static Result<Manifest, json::JsonError> from_json(std::string_view bytes);

  bool operator==(const Manifest&) const = default;
};

// Publishes one manifest version.
struct ManifestPointer {
  std::uint64_t version = 0;
  std::uint64_t epoch = 0;
  std::string manifest_path;

  std::string to_json() const;
  static Result<ManifestPointer, json::JsonError> from_json(std::string_view bytes);

  bool operator==(const ManifestPointer&) const = default;
};

}  // namespace velk
