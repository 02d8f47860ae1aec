#pragma once

// The node locator sidecar of a node table ("{table id}-nodes.nloc2"): a
// NodeLocator index (node id -> u64 row ordinal) at byte 0, then a
// NodeRecord index (node id -> exact record bytes) at the locator's
// values_offset, then the record values. Both are filled row by row while
// the table is written, by builders that keep their pages in memory (the
// entries are small and fixed in size, but grow with the table: past a
// limit, finished pages move to a spool); the record values go to a spool.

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
  // Pages held in memory before the finished ones move to a spool.
  static constexpr uint64_t kDefaultPagesInMemory = uint64_t{1} << 20;
  // Spooled values are gathered up to this many bytes per write: one write
  // per record made the system calls a large share of a table build.
  static constexpr uint64_t kDefaultValueWriteBytes = uint64_t{256} << 10;

  // NodeRecord values go to a spool file; every other kind keeps them here.
  // value_write_bytes 0 writes each spooled value as it comes.
  explicit InMemoryPagedIndexBuilder(PagedIndexKind kind, uint64_t pages_in_memory = kDefaultPagesInMemory,
                                     uint64_t value_write_bytes = kDefaultValueWriteBytes);

  // The common first step of a push of a 16-byte key: order, leaf room,
  // counts. The caller appends the entry's bytes to the leaf.
  StorageResult<size_t> push_node_key(std::string_view key, uint64_t entry_size);
  // NodeLocator entry: id -> row ordinal.
  StorageResult<void> push_locator(const IndexNodeKey& id, uint64_t row);
  // NodeRecord entry: id -> record bytes, stored after the pages.
  StorageResult<void> push_record(const IndexNodeKey& id, std::string_view record);
  // The same entry for a record whose CRC-32 the caller has just checked.
  StorageResult<void> push_record(const IndexNodeKey& id, std::string_view record, uint32_t crc);

  // The pages (header included): in memory, or in a spool (rewound) once
  // they outgrew the memory limit.
  struct Pages {
    std::string bytes;
    std::optional<SpoolFile> spool;
    uint64_t len = 0;
  };
  // Pages and the in-memory values.
  StorageResult<std::pair<Pages, std::string>> finish_parts() &&;
  // Pages and the value spool (checked and rewound; none when no value was
  // written), with the values length.
  struct SpooledParts {
    Pages pages;
    std::optional<SpoolFile> values;
    uint64_t values_len = 0;
  };
  StorageResult<SpooledParts> finish_spooled_parts() &&;

  uint64_t entry_count() const { return leaf_.entry_count(); }

 private:
  StorageResult<void> flush_leaf();
  StorageResult<void> finish_pages();
  StorageResult<Pages> take_pages();
  StorageResult<void> write_pending_values();
  // Bytes of the pages region so far, spooled or not.
  uint64_t pages_len() const { return spooled_pages_ + pages_.size(); }

  PagedIndexKind kind_;
  bool spooled_values_;
  std::string values_;
  SpoolFile value_spool_;
  // Spooled values not yet written: values_len_ counts them.
  std::string pending_values_;
  uint64_t value_write_bytes_;
  uint64_t values_len_ = 0;
  std::vector<std::string> separators_;
  // The pages region from byte spooled_pages_ on; the ones before are in
  // page_spool_. The last leaf page always stays here: finish restamps it.
  std::string pages_;
  SpoolFile page_spool_;
  uint64_t spooled_pages_ = 0;
  uint64_t pages_in_memory_;
  PagedLeafPacker leaf_;
};

struct NodeLocatorSidecar {
  std::optional<SpoolFile> value_spool;
  uint64_t value_len = 0;
  std::vector<std::string> parts;  // in object order, before the spools
  // Pages moved to spools (rewound), in object order, after the parts and
  // before the value spool.
  std::vector<SpoolFile> page_spools;
  uint64_t total_size = 0;
  uint64_t entry_count = 0;
};

class NodeLocatorSidecarBuilder {
 public:
  explicit NodeLocatorSidecarBuilder(
      uint64_t pages_in_memory = InMemoryPagedIndexBuilder::kDefaultPagesInMemory,
      uint64_t record_write_bytes = InMemoryPagedIndexBuilder::kDefaultValueWriteBytes)
      : locator_(PagedIndexKind::NodeLocator, pages_in_memory),
        records_(PagedIndexKind::NodeRecord, pages_in_memory, record_write_bytes) {}

  // One row of the node table, in row order.
  StorageResult<void> push_row(const IndexNodeKey& id, std::string_view exact_record);
  // The same row for a record whose CRC-32 the caller has just checked.
  StorageResult<void> push_row(const IndexNodeKey& id, std::string_view exact_record, uint32_t crc);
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
