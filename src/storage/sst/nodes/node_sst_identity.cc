#include "storage/sst/nodes/node_sst_identity.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "core/blake3.h"
#include "storage/sst/nodes/node_sst_format.h"
#include "storage/sst/nodes/node_sst_parquet.h"

namespace velk {

StorageResult<void> table_entry_mismatch(std::string_view path, std::string_view field, const std::string& file,
                                         const std::string& entry) {
  return std::unexpected(StorageError::corrupted(
      path, fmt::format("table does not match its manifest entry: {} is {} in the file but {} in the manifest", field,
                        file, entry)));
}

}  // namespace velk

namespace velk::node_sst {

namespace {

std::string key_text(std::string_view bytes) {
  return blake3::to_hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string_view key_view(const SstKey& k) { return {reinterpret_cast<const char*>(k.data()), k.size()}; }

// The encoded bound of one chunk, or empty when the chunk records none.
std::string bound(const parquet::RowGroupMetaData& rg, int leaf, StatSide side) {
  auto stats = chunk_statistics(rg, leaf);
  if (!stats || !stats->HasMinMax()) return {};
  return side == StatSide::Min ? stats->EncodeMin() : stats->EncodeMax();
}

uint64_t u64_of(const std::string& encoded) {
  uint64_t v = 0;
  std::memcpy(&v, encoded.data(), sizeof v);
  return v;
}

}  // namespace

StorageResult<void> check_table_identity(const SstDescriptor& d, const parquet::FileMetaData& metadata,
                                         std::string_view path) {
  // The row count is left out: the entry may count rows the property pages
  // hold beyond the file's, a disagreement the reads settle themselves.
  const int groups = metadata.num_row_groups();
  if (groups == 0) return {};
  const parquet::SchemaDescriptor& schema = *metadata.schema();
  // Rows ascend by id, so the bounds are the first group's minimum and the
  // last group's maximum.
  if (const int leaf = leaf_by_name(schema, kNodeId); leaf >= 0) {
    const std::string first = bound(*metadata.RowGroup(0), leaf, StatSide::Min);
    const std::string last = bound(*metadata.RowGroup(groups - 1), leaf, StatSide::Max);
    if (first.size() == 16 && first != key_view(d.min_key)) {
      return table_entry_mismatch(path, "smallest key", key_text(first), key_text(key_view(d.min_key)));
    }
    if (last.size() == 16 && last != key_view(d.max_key)) {
      return table_entry_mismatch(path, "largest key", key_text(last), key_text(key_view(d.max_key)));
    }
  }
  if (const int leaf = leaf_by_name(schema, kLsn); leaf >= 0) {
    uint64_t low = UINT64_MAX;
    uint64_t high = 0;
    for (int g = 0; g < groups; ++g) {
      const auto rg = metadata.RowGroup(g);
      const std::string lo = bound(*rg, leaf, StatSide::Min);
      const std::string hi = bound(*rg, leaf, StatSide::Max);
      if (lo.size() != 8 || hi.size() != 8) return {};
      low = std::min(low, u64_of(lo));
      high = std::max(high, u64_of(hi));
    }
    if (low != d.min_lsn) return table_entry_mismatch(path, "smallest LSN", std::to_string(low), std::to_string(d.min_lsn));
    if (high > d.max_lsn) return table_entry_mismatch(path, "largest LSN", std::to_string(high), std::to_string(d.max_lsn));
  }
  return {};
}

StorageResult<void> check_table_identity(const SstDescriptor& d, const SharedBuffer& bytes, std::string_view path) {
  auto metadata = read_metadata(bytes);
  if (!metadata.ok()) {
    return std::unexpected(
        StorageError::corrupted(path, fmt::format("node table footer is damaged: {}", metadata.status().ToString())));
  }
  return check_table_identity(d, **metadata, path);
}

}  // namespace velk::node_sst
