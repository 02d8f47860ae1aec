#pragma once

// The whole-object reader of one edge table: validates every section but the
// property columns once at open, then answers section reads, expansion into
// edges and one key's edge metadata. Used by merges, scans, adjacency builds
// and the paged reader for tables without page checksums.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sst/edges/edge_encoding.h"
#include "storage/sst/edges/edge_property_pages.h"
#include "storage/sst/edges/edge_sst_format.h"
#include "storage/store/shared_buffer.h"
#include "storage/storage_error.h"
#include "storage/store/object_store.h"

namespace velk {

// One key's edges in one table: partners ascending with their LSNs and
// tombstone flags; partner i has edge ordinal first_ordinal + i.
struct EdgeMetadata {
  std::vector<EdgeKey> partner_ids;
  std::vector<uint64_t> lsns;
  std::vector<bool> tombstone_flags;
  uint64_t first_ordinal = 0;
  bool operator==(const EdgeMetadata&) const = default;
};

// A section's payload (a view into the table's bytes) and its codec byte.
struct EdgeSectionBytes {
  std::string_view bytes;
  uint8_t codec = 0;
};

class EdgeSstReader {
 public:
  static StorageResult<std::shared_ptr<const EdgeSstReader>> open(Bytes object);
  // Reads the table in place; the reader keeps the buffer's owner alive.
  static StorageResult<std::shared_ptr<const EdgeSstReader>> open(SharedBuffer object);

  // The first section of `kind` (named `name` when not empty); property
  // columns are checksummed on every call, other kinds were at open.
  StorageResult<std::string_view> section_bytes(uint16_t kind, std::string_view name = {}) const;
  // The same lookup, none when the table has no such section.
  StorageResult<std::optional<EdgeSectionBytes>> find_section(uint16_t kind, std::string_view name = {}) const;
  // Window check only / window and XXH3-64 check.
  StorageResult<std::string_view> section_payload(const EdgeSection& section) const;
  StorageResult<std::string_view> verified_section_payload(const EdgeSection& section) const;

  // Every edge in table order.
  StorageResult<std::vector<EdgeEntry>> partners() const;
  // The same edges handed to `each` one at a time, for readers that keep
  // their own form and need not hold every entry at once; the checks and
  // errors are those of partners(), met as the walk reaches them.
  StorageResult<void> for_each_partner(const std::function<StorageResult<void>(const EdgeEntry&)>& each) const;
  // The same walk for a reader read once, over bytes nothing else holds: the
  // whole pages of the partner and LSN sections it has passed go back to
  // the system as it goes (where partner blocks ascend, as writers lay them
  // out), so a caller building its own form does not hold both at its
  // peak. Nothing may read the reader's bytes afterwards. Returns the bytes
  // handed back.
  StorageResult<uint64_t> consume_partners(const std::function<StorageResult<void>(const EdgeEntry&)>& each) const;
  // The key's index, none when absent.
  StorageResult<std::optional<uint64_t>> find_key(const EdgeKey& key) const;
  StorageResult<std::optional<EdgeMetadata>> edge_metadata(const EdgeKey& key) const;
  // The column's rows, one per edge; none when the table has no such column.
  StorageResult<std::optional<std::vector<PropertyRow>>> property_column(std::string_view name) const;

  const EdgeSstHeader& header() const { return header_; }
  const EdgeSstFooter& footer() const { return footer_; }
  uint8_t offsets_width_code() const { return width_code_; }
  uint64_t offsets_width() const { return uint64_t{width_code_} + 3; }
  // key_count + 1 cumulative degrees.
  const std::vector<uint64_t>& degree_prefix() const { return prefix_; }
  const std::optional<FenceIndex>& fence() const { return fence_; }
  std::string_view bytes() const { return bytes_.view(); }

 private:
  StorageResult<void> build_prefix();
  StorageResult<uint64_t> walk_partners(const std::function<StorageResult<void>(const EdgeEntry&)>& each,
                                        bool release) const;

  SharedBuffer bytes_;
  EdgeSstHeader header_;
  EdgeSstFooter footer_;
  uint8_t width_code_ = 0;
  std::vector<uint64_t> prefix_;
  std::optional<FenceIndex> fence_;
  // Positions in the section table of the topology sections.
  const EdgeSection* key_ids_ = nullptr;
  const EdgeSection* offsets_ = nullptr;
  const EdgeSection* partners_ = nullptr;
  const EdgeSection* lsns_ = nullptr;
  const EdgeSection* tombstones_ = nullptr;
};

}  // namespace velk
