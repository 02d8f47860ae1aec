#pragma once

// A compaction merge's cursor over one edge table: its edges in (key,
// partner) order with their LSNs, tombstone bits and property texts. Only
// the current key's partner list is decoded; the per-edge sections are read
// in place from the table's bytes.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/lsm/edge_property_stream.h"
#include "storage/sst/edges/edge_sst_format.h"
#include "storage/sst/edges/edge_sst_reader.h"
#include "storage/storage_error.h"

namespace velk {

// One edge as stored; values are carried as texts, never parsed, except
// that columns the caller did not name are folded into the overflow object.
struct MergedEdgeRecord {
  EdgeKey key{};
  EdgeKey partner{};
  uint64_t lsn = 0;
  bool tombstone = false;
  std::optional<std::string> overflow;
  // One per property name the cursor was opened with, in that order.
  std::vector<std::optional<std::string>> properties;
};

class EdgeMergeCursor {
 public:
  // Checks the table's topology sections, opens the overflow stream, one
  // stream per name of `properties` and one per other property column
  // (folded into the overflow text), and loads the first key.
  static StorageResult<EdgeMergeCursor> open(std::shared_ptr<const EdgeSstReader> table,
                                             std::span<const std::string> properties);

  // Moves onto the key at the key index; past the last key the cursor is
  // exhausted and every stream must be used up.
  StorageResult<void> load_key();
  // The current edge's record when `wanted`, then one edge further.
  StorageResult<std::optional<MergedEdgeRecord>> pop(bool wanted);

  bool has_current() const { return partner_position_ < partners_.size(); }
  const EdgeKey& current_key() const { return current_key_; }
  const EdgeKey& current_partner() const { return partners_[partner_position_]; }
  StorageResult<uint64_t> current_lsn() const;

  uint64_t key_count() const { return key_count_; }

 private:
  struct Column {
    std::string name;
    std::optional<EdgePropertyStream> stream;
  };

  StorageResult<void> check_ordinal() const;
  StorageResult<std::optional<std::string>> fold_overflow(std::optional<std::string> overflow,
                                                          std::vector<std::optional<std::string>>& extra) const;

  std::shared_ptr<const EdgeSstReader> table_;
  std::string_view key_ids_;
  std::string_view offsets_;
  std::string_view partner_blocks_;
  std::string_view lsns_;
  std::optional<std::string_view> tombstones_;
  uint64_t offset_width_ = 3;
  uint64_t key_count_ = 0;
  uint64_t edge_count_ = 0;
  uint64_t decode_limit_ = 0;

  uint64_t key_index_ = 0;
  EdgeKey current_key_{};
  std::vector<EdgeKey> partners_;
  size_t partner_position_ = 0;
  uint64_t edge_ordinal_ = 0;

  std::optional<EdgePropertyStream> overflow_;
  std::vector<Column> properties_;
  // Property columns the caller did not name.
  std::vector<Column> undeclared_;
};

}  // namespace velk
