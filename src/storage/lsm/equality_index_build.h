#pragma once

// Equality indexes of a Nodes table: per property of the equality scratch,
// a paged index (kind Equality) from each distinct key to its posting (the
// ascending 16-byte node ids of the rows holding it, in the object's
// external values region), and unless switched off a legacy property
// sidecar holding the same postings. Every listed property gets a
// descriptor, an empty index when no row holds it.
//
// A key whose entry does not fit a page, or leaf keys too long to stack
// internal pages over, leave the paged index out (`paged_build_unsupported`)
// rather than failing the table. The descriptor stays, so that readers know
// to scan the table instead of treating the table as unindexed: it names
// the legacy sidecar, or, with sidecars off, nothing (empty `path`, size 0).
//
// Objects: {sst_id}-nodes-{suffix}.eqidx_{property}.bin (legacy, listed
// first) and .eqidx_{property}.pidx, the property name encoded.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/uuid.h"
#include "storage/lsm/index_build_output.h"
#include "storage/lsm/index_scratch.h"
#include "storage/lsm/legacy_property_sidecar.h"
#include "storage/manifest/index_descriptors.h"

namespace velk {

StorageResult<IndexBuildOutput<EqualityIndexDescriptor>> build_equality_property_indexes(
    PropertyIndexScratch scratch, const StoreHandle& store, uint32_t level, const Uuid& sst_id,
    std::string_view name_suffix);

// The per-index state of the equality and composite builds, by ordinal.
struct PostingIndexes {
  std::vector<PagedIndexBuilder> builders;
  std::vector<uint64_t> distinct;
  // Empty for composites.
  std::vector<std::optional<LegacyPropertySidecarWriter>> legacy;

  // `count` Equality builders, no legacy writer.
  static PostingIndexes create(size_t count);
};

// The posting of one (ordinal, key): node ids appended in ascending order,
// with their CRC-32. They stay in memory up to 64 KiB and then go to a spool
// file, so a posting never holds more memory than that.
class EqualityPosting {
 public:
  // `spill` is the build's one scratch file, reused posting after posting.
  EqualityPosting(uint32_t ordinal, std::string key, SpoolFile& spill);

  uint32_t ordinal() const { return ordinal_; }
  const std::string& key() const { return key_; }
  uint64_t length() const { return length_; }
  uint32_t crc() const { return crc_; }

  StorageResult<void> push_node(const IndexNodeKey& id);
  // Writes the posting into its index (and legacy sidecar) and counts one
  // distinct value; the scratch file is emptied for the next posting.
  StorageResult<void> write_into(PostingIndexes& indexes) &&;

 private:
  uint32_t ordinal_;
  std::string key_;
  SpoolFile* spill_;
  std::string buffer_;
  uint64_t spilled_ = 0;
  uint64_t length_ = 0;
  uint32_t crc_ = 0;
};

// Reads the merged stream into postings, one at a time. `out_of_range` is
// the error text for an ordinal beyond the indexes.
StorageResult<void> write_postings(SortedScratchStream& stream, PostingIndexes& indexes,
                                   std::string_view out_of_range);

StorageError equality_posting_limit_error();

}  // namespace velk
