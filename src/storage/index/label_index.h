#pragma once

// The label index sidecar of a node table ("{table id}-nodes.labelidx.pidx"):
// a V2 paged index of kind LabelMembership (key: label id u32 big-endian,
// then the 16-byte node id; empty values) followed by a 72-byte footer
// ("VELKLF02") that binds the pages to the header, to the manifest's
// per-label counts and to the node table's id. Every page's checksum is
// replaced by a binding checksum:
//   CRC-32(page[0..12], page[16..4096], binding, region checksum u32,
//          page number u64)
// where the region checksum is the CRC-32 of the pages as the builder wrote
// them. A page of one sidecar therefore never verifies inside another.
//
// Footer: magic[8] version u16 (2) kind u8 (6) zero u8 region_end u64
//   posting_count u64 label_count u64 header_checksum u32 counts_checksum u32
//   region_checksum u32 binding[16] zero u32 crc u32 (over bytes 0..68).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "core/runtime/runtime.h"
#include "core/uuid.h"
#include "storage/index/paged_index_format.h"
#include "storage/index/secondary_index_sorter.h"
#include "storage/manifest/index_descriptors.h"
#include "storage/store/object_store_path.h"
#include "storage/store/spooled_object.h"

namespace velk {

struct StoreHandle;

using LabelPostingCounts = std::vector<std::pair<uint32_t, uint64_t>>;

inline constexpr uint64_t kLabelIndexFooterSize = 72;

// CRC-32 over (label id u32 big-endian, count u64 little-endian) per label.
uint32_t label_counts_checksum(std::span<const std::pair<uint32_t, uint64_t>> counts);

struct LabelIndexFooterV2 {
  uint64_t region_end = 0;
  uint64_t posting_count = 0;
  uint64_t label_count = 0;
  uint32_t header_checksum = 0;
  uint32_t counts_checksum = 0;
  uint32_t region_checksum = 0;
  Uuid binding;

  std::string encode() const;
  static StorageResult<LabelIndexFooterV2> decode(std::string_view bytes);
  bool operator==(const LabelIndexFooterV2&) const = default;
};

struct LabelIndexBuild {
  std::string path;  // sst/level{N}/{name}, relative to the namespace
  uint64_t size_bytes = 0;
  uint64_t label_count = 0;
  uint64_t posting_count = 0;
  IndexFormat format = IndexFormat::PagedV1;
  LabelPostingCounts per_label_counts;
  ObjectPath object_path;
  SpooledObject object;

  LabelIndexDescriptor descriptor() const;
};

namespace LabelIndexBuilder {

// From a sorter holding (label id, empty key, node id) records; none when
// the sorter holds no record (the table gets no label index).
StorageResult<std::optional<LabelIndexBuild>> build(SecondaryIndexSorter sorter, const StoreHandle& store,
                                                    uint32_t level, const Uuid& table_id);
// Stamps every page of [64, region_end) with its binding checksum; returns
// the region checksum.
StorageResult<uint32_t> seal_page_region(SpoolFile& spool, uint64_t region_end, const Uuid& binding);

}  // namespace LabelIndexBuilder

struct LabelIndexInfo {
  Uuid binding;
  uint64_t entry_count = 0;
  uint64_t region_end = 0;
  uint32_t root_page = 0;
  uint32_t page_count = 0;
  uint32_t leaf_page_count = 0;
  uint32_t region_checksum = 0;
  uint64_t posting_count = 0;
  uint64_t label_count = 0;
  uint64_t bytes_fetched = 0;
};

// A membership entry's key: the label id (big-endian) then the node id;
// none when the key is not of that width.
struct MembershipKey {
  uint32_t label = 0;
  NodeId node;
};
std::optional<MembershipKey> split_membership_key(std::string_view key);
// Appends the keys of a leaf page's entries, split as above and read in
// place (no list of the page's entries); false, with `out` as it was, when
// an entry is not a membership entry (key width, a value) or runs past the
// page: decode_leaf then tells what is wrong. The page is verified first.
bool append_leaf_memberships(std::string_view page, std::vector<MembershipKey>& out);

// Where one label's ids begin among ids gathered leaf by leaf.
struct LabelRun {
  uint32_t label = 0;
  size_t first = 0;
};
enum class LeafIdsRead { Read, NotInPlace, OutOfOrder };
// The node ids alone of a verified leaf page's entries, appended to `ids`
// in one pass over the page, for a reader that keeps only the ids; `runs`
// gains a run each time the label changes. OutOfOrder when a label falls
// below the one before it or an id does not follow the one before it in
// its label; NotInPlace, with both as they were, where
// append_leaf_memberships would say false.
LeafIdsRead append_leaf_ids(std::string_view page, std::vector<NodeId>& ids, std::vector<LabelRun>& runs);

namespace LabelIndexPage {

uint32_t binding_checksum(std::string_view page, uint32_t page_number, const Uuid& binding, uint32_t region_checksum);
StorageResult<void> verify(std::string_view page, uint32_t page_number, const LabelIndexInfo& info);
// Verifies, then decodes an internal page.
StorageResult<std::vector<PagedInternalEntry>> decode(std::string_view page, uint32_t page_number,
                                                      const LabelIndexInfo& info);

}  // namespace LabelIndexPage

struct LabelIdChunk {
  std::vector<NodeId> ids;
  std::optional<NodeId> continuation;  // the last id returned, when more follow
  uint64_t pages_read = 0;
  uint64_t bytes_read = 0;
  uint64_t leaf_entries_decoded = 0;
};

namespace LabelIndexReader {

// Opens a sidecar of `object_size` bytes against the manifest's per-label
// counts and the node table's id: one request for header and footer.
StorageResult<LabelIndexInfo> read(RangeSource& source, uint64_t object_size,
                                   std::span<const std::pair<uint32_t, uint64_t>> counts, const Uuid& binding);
// Up to `chunk` ids of `label` in ascending order, after `cursor` when given.
StorageResult<LabelIdChunk> next_ids(RangeSource& source, const LabelIndexInfo& info, uint32_t label,
                                     const std::optional<NodeId>& cursor, uint64_t chunk,
                                     const runtime::QueryContext* ctx = nullptr);

}  // namespace LabelIndexReader

}  // namespace velk
