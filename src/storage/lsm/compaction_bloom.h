#pragma once

// The bloom sidecar of a table written by compaction: the table writer's
// filter encoded, its header read back as a self-check and uploaded at the
// output level, named "{id}-{kind}-{scope}.bloom".

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/uuid.h"
#include "storage/lsm_base/compaction_types.h"
#include "storage/manifest/index_descriptors.h"
#include "storage/sst/nodes/bloom_filter.h"
#include "storage/storage_error.h"

namespace velk {

struct CompactionBloomInput {
  // The filter the table writer built; none for a table without one.
  std::optional<BloomFilter> bloom;
  Uuid table_id;
  // "nodes", "edges-fwd" or "edges-inv".
  std::string_view kind;
  // The raw scope: the Nodes table's label (empty for the unlabelled scope)
  // or the edge type's name. Encoded here for the object name.
  std::string_view scope;
  uint32_t level = 0;
};

struct CompactionBloomResult {
  std::optional<BloomDescriptor> bloom;
  bool written = false;
};

// Without a filter: nothing named or uploaded, (none, false). Otherwise the
// descriptor of the uploaded sidecar, `written` true. A body that fails the
// self-check is Corrupted at the relative path "sst/level{L}/{name}" and is
// not uploaded; an upload failure is returned unchanged.
StorageResult<CompactionBloomResult> write_compaction_bloom_sidecar(const CompactionContext& ctx,
                                                                    CompactionBloomInput input);

// The descriptor of an encoded bloom sidecar at `path`, or Corrupted at
// `path` when the body is too small, has the wrong magic or format, or a
// length its block count does not explain.
StorageResult<BloomDescriptor> bloom_sidecar_descriptor(std::string path, std::span<const uint8_t> body);

}  // namespace velk
