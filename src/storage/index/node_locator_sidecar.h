#pragma once

// The node locator sidecar of a node table ("{table id}-nodes.nloc2"): a
// NodeLocator index (node id -> u64 row ordinal) at byte 0, then a
// NodeRecord index (node id -> exact record bytes) at the locator's
// values_offset, then the record values. Both are filled row by row while
// the table is written, by builders that keep their pages in memory (the
// entries are small and fixed in size); the record values go to a spool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/uuid.h"
#include "storage/index/paged_index_builder.h"
#include "storage/index/secondary_index_sorter.h"
#include "storage/store/object_store_path.h"

namespace velk {

struct StoreHandle;

class InMemoryPagedIndexBuilder {
 public:
  // NodeRecord values go to a spool file; every other kind keeps them here.
  explicit InMemoryPagedIndexBuilder(PagedIndexKind kind);

  // The common first step of a push of a 16-byte key: order, leaf room,
  // counts. The caller appends the entry's bytes to the leaf.
  StorageResult<size_t> push_node_key(std::string_view key, uint64_t entry_size);
  // NodeLocator entry: id -> row ordinal.
  StorageResult<void> push_locator(const IndexNodeKey& id, uint64_t row);
  // NodeRecord entry: id -> record bytes, stored after the pages.
  StorageResult<void> push_record(const IndexNodeKey& id, std::string_view record);

  // Pages (header included) and the in-memory values.
  StorageResult<std::pair<std::string, std::string>> finish_parts() &&;
  // Pages and the value spool (checked and rewound; none when no value was
  // written), with the values length.
  struct SpooledParts {
    std::string pages;
    std::optional<SpoolFile> values;
    uint64_t values_len = 0;
  };
  StorageResult<SpooledParts> finish_spooled_parts() &&;

  uint64_t entry_count() const { return leaf_.entry_count(); }

 private:
  StorageResult<void> flush_leaf();
  StorageResult<void> finish_pages();

  PagedIndexKind kind_;
  bool spooled_values_;
  std::string values_;
  SpoolFile value_spool_;
  uint64_t values_len_ = 0;
  std::vector<std::string> separators_;
  std::string pages_;
  PagedLeafPacker leaf_;
};

struct NodeLocatorSidecar {
  std::optional<SpoolFile> value_spool;
  uint64_t value_len = 0;
  std::vector<std::string> parts;  // in object order, before the value spool
  uint64_t total_size = 0;
  uint64_t entry_count = 0;
};

class NodeLocatorSidecarBuilder {
 public:
  NodeLocatorSidecarBuilder()
      : locator_(PagedIndexKind::NodeLocator), records_(PagedIndexKind::NodeRecord) {}

  // One row of the node table, in row order.
  StorageResult<void> push_row(const IndexNodeKey& id, std::string_view exact_record);
  StorageResult<NodeLocatorSidecar> finish() &&;

 private:
  InMemoryPagedIndexBuilder locator_;
  InMemoryPagedIndexBuilder records_;
  uint64_t rows_ = 0;
};

struct NodeLocatorSidecarObject {
  std::string relative_path;  // sst/level{N}/{name}
  ObjectPath path;
  SpooledObject payload;
};

NodeLocatorSidecarObject node_locator_sidecar_object(const StoreHandle& store, uint32_t level, const Uuid& table_id,
                                                     NodeLocatorSidecar sidecar);

}  // namespace velk
