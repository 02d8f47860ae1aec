#pragma once

// The two sidecars described inside a new table's descriptor: the bloom
// sidecar of a flushed table, and the node property pages of a Nodes table
// (flushed or merged by compaction), bound to that table.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/uuid.h"
#include "storage/index/node_locator_sidecar.h"
#include "storage/lsm_base/flush_types.h"
#include "storage/manifest/index_descriptors.h"
#include "storage/sst/nodes/bloom_filter.h"
#include "storage/sst/nodes/node_property_pages_writer.h"

namespace velk {

struct BloomSidecar {
  BloomDescriptor descriptor;
  BloomSidecarUpload object;
};

// "{id}-{kind}-{scope}.bloom" at level 0; the kind word is "nodes",
// "edges-fwd" or "edges-inv", the scope empty for a Nodes table and the
// edge type's object-name piece for an edge table. None without a filter.
std::optional<BloomSidecar> build_bloom_sidecar(const StoreHandle& store, const Uuid& table_id, std::string_view kind,
                                                std::string_view scope, const std::optional<BloomFilter>& bloom);

struct BoundPropertyPages {
  NodePropertyPagesDescriptor descriptor;
  PendingUpload object;
};

// "{name_id}-nodes.npp" at `level`, bound to `table_id`; pages written for
// another table are refused (and closed). The name id is the table's own
// for a new table; pages rebuilt for a table that keeps its id get a fresh
// one, so they never overwrite the pages its descriptor already lists.
StorageResult<BoundPropertyPages> bind_node_property_pages(const StoreHandle& store, uint32_t level,
                                                           const Uuid& name_id, const Uuid& table_id,
                                                           NodePropertyPagesOutput pages);

// The node access bundle of a Nodes table as objects at `level`: its node
// locator "{name_id}-nodes.nloc2" and, when there are pages, its property
// pages "{name_id}-nodes.npp" bound to `table_id`. The locator descriptor
// carries the pages descriptor; uploads are the locator, then the pages.
struct NodeAccessObjects {
  NodeLocatorDescriptor descriptor;
  std::vector<PendingUpload> uploads;
};

StorageResult<NodeAccessObjects> node_access_objects(const StoreHandle& store, uint32_t level, const Uuid& name_id,
                                                     const Uuid& table_id, NodeLocatorSidecar locator,
                                                     std::optional<NodePropertyPagesOutput> pages);

// The locator alone: its descriptor without pages, and its one upload.
NodeAccessObjects place_node_locator(const StoreHandle& store, uint32_t level, const Uuid& name_id,
                                     NodeLocatorSidecar locator);

}  // namespace velk
