#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "core/uuid.h"
#include "storage/manifest/search_index_decl.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/store/object_store_path.h"
#include "storage/storage_error.h"

namespace velk {
struct StoreHandle;
}

namespace velk::paths {

// What a search-index build step leaves for its caller to upload and to
// install in the next manifest.
struct SearchIndexObjectsOutput {
  struct Upload {
    ObjectPath path;
    // The object's bytes as one shared chunk.
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  };
  std::vector<Upload> uploads;
  std::vector<SstDescriptor> new_ssts;
  std::set<Uuid> retired_sst_ids;
  std::vector<SearchLsmState> states;
};

// "{id as 32 hex digits}-{text-index|vector-graph}-{index name}.{suffix}",
// the object name of a search segment or barrier. The index name is encoded
// as one object-name part (paths::object_name_part); descriptors and states
// keep it verbatim.
std::string search_object_file_name(const Uuid& id, SearchLsmKind kind, std::string_view index_name,
                                    std::string_view suffix);

// The descriptor of a search segment artifact of (kind, index name) at
// `level`: its relative path, size and NodeId bounds, and the segment's
// row count and LSN bounds. What a Nodes table carries beyond keys and
// LSNs stays empty.
SstDescriptor search_segment_descriptor(SearchLsmKind kind, std::string_view index_name,
                                        const SearchSegmentRef& segment, std::uint32_t level, std::string path,
                                        std::uint64_t size, const NodeId& min_id, const NodeId& max_id,
                                        KindSpecificStats kind_specific);

// The vector parameters a vector segment's descriptor repeats, with its
// live row count.
KindSpecificStats vector_segment_stats(const VectorIndexDescriptor& index, std::uint64_t live_rows);

// Records that the node table `node_sst` contributed the events [start, end)
// with `disposition`, gives the index a fresh compatibility barrier at level
// 0 (retiring the previous one) and stages the barrier object, its
// descriptor and the updated state in `out`.
StorageResult<void> search_index_objects(SearchLsmState state, std::uint64_t start, std::uint64_t end,
                                         CoverageDisposition disposition, const SstDescriptor& node_sst,
                                         const StoreHandle& store, SearchIndexObjectsOutput& out);

}  // namespace velk::paths
