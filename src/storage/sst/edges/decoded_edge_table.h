#pragma once

// One edge table decoded whole: every key with its partners, LSNs and
// tombstones laid out flat, so that a key's edges are a binary search and
// two spans away. Built once from the whole-object reader and shared
// read-only between threads (the engine caches it under the table's path);
// it keeps the size and footer of the object it came from, which the
// caller compares with the manifest entry before trusting it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "storage/sst/edges/edge_encoding.h"
#include "storage/sst/edges/edge_sst_format.h"
#include "storage/sst/edges/edge_sst_reader.h"
#include "storage/sst/edges/paged_edge_reader.h"
#include "storage/storage_error.h"

namespace velk {

// One key's edges in one table, borrowed from a decoded table or from a
// paged read's metadata: partner i has edge ordinal first_ordinal + i.
struct EdgeKeyRows {
  uint64_t first_ordinal = 0;
  std::span<const EdgeKey> partners;

  uint64_t lsn(size_t i) const { return narrow_lsns_.empty() ? lsns_[i] : lsn_base_ + narrow_lsns_[i]; }

  bool tombstone(size_t i) const {
    if (flags_) return (*flags_)[i];
    if (bits_.empty()) return false;
    const uint64_t o = first_ordinal + i;
    return (bits_[o / 8] >> (o % 8)) & 1;
  }
  bool any_live() const {
    for (size_t i = 0; i < partners.size(); ++i)
      if (!tombstone(i)) return true;
    return false;
  }

  static EdgeKeyRows of(const EdgeMetadata& md) {
    EdgeKeyRows r;
    r.first_ordinal = md.first_ordinal;
    r.partners = md.partner_ids;
    r.lsns_ = md.lsns;
    r.flags_ = &md.tombstone_flags;
    return r;
  }

 private:
  friend class DecodedEdgeTable;
  std::span<const uint64_t> lsns_;
  // A decoded table's LSNs as offsets from its least when they all fit.
  std::span<const uint32_t> narrow_lsns_;
  uint64_t lsn_base_ = 0;
  const std::vector<bool>* flags_ = nullptr;
  std::span<const uint8_t> bits_;  // by table ordinal; empty: no tombstones
};

class DecodedEdgeTable {
 public:
  // `object_size` is the byte size of the object `reader` opened. With
  // `consume` the reader's walk hands back the bytes it has passed
  // (EdgeSstReader::consume_partners): only for a reader used once, over
  // bytes nothing else holds.
  static StorageResult<std::shared_ptr<const DecodedEdgeTable>> build(const EdgeSstReader& reader,
                                                                      uint64_t object_size, bool consume = false);

  // What decoding a table of this many keys and edges holds in memory.
  static uint64_t estimate_bytes(uint64_t key_count, uint64_t edge_count);

  std::optional<EdgeKeyRows> find(const EdgeKey& key) const;
  std::optional<EdgePointHit> lookup_edge_point(const EdgeKey& key, const EdgeKey& partner) const;

  // Whether the table stores any property column; without one every live
  // edge reads with no properties.
  bool has_property_columns() const { return has_property_columns_; }
  uint64_t object_size() const { return object_size_; }
  const EdgeSstFooter& footer() const { return footer_; }
  uint64_t estimated_bytes() const;

 private:
  std::vector<EdgeKey> keys_;
  std::vector<uint64_t> starts_;  // key i's edges are [starts_[i], starts_[i + 1])
  std::vector<EdgeKey> partners_;
  // LSNs as offsets from lsn_base_ (half the bytes) while every edge's fits
  // in 32 bits, as they are otherwise; one of the two is empty.
  std::vector<uint32_t> narrow_lsns_;
  uint64_t lsn_base_ = 0;
  std::vector<uint64_t> lsns_;
  std::vector<uint8_t> tombstone_bits_;  // empty when the table has none
  EdgeSstFooter footer_;
  uint64_t object_size_ = 0;
  bool has_property_columns_ = false;
};

}  // namespace velk
