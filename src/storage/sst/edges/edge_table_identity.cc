#include "storage/sst/edges/edge_table_identity.h"

#include <fmt/format.h>

#include "core/blake3.h"

namespace velk {

namespace {

StorageResult<void> mismatch(std::string_view path, std::string_view field, const std::string& file,
                             const std::string& entry) {
  return std::unexpected(StorageError::corrupted(
      path, fmt::format("table does not match its manifest entry: {} is {} in the file but {} in the manifest", field,
                        file, entry)));
}

}  // namespace

StorageResult<void> check_edge_table_identity(const SstDescriptor& d, uint64_t object_size,
                                              const EdgeSstFooter& footer, std::string_view path) {
  auto number = [](uint64_t v) { return std::to_string(v); };
  auto key = [](const EdgeKey& k) { return blake3::to_hex(std::span<const uint8_t>(k.data(), k.size())); };
  if (object_size != d.size_bytes) return mismatch(path, "size", number(object_size), number(d.size_bytes));
  if (footer.edge_count != d.row_count) return mismatch(path, "edge count", number(footer.edge_count), number(d.row_count));
  if (footer.min_key != d.min_key) return mismatch(path, "smallest key", key(footer.min_key), key(d.min_key));
  if (footer.max_key != d.max_key) return mismatch(path, "largest key", key(footer.max_key), key(d.max_key));
  if (footer.min_lsn != d.min_lsn) return mismatch(path, "smallest LSN", number(footer.min_lsn), number(d.min_lsn));
  if (footer.max_lsn != d.max_lsn) return mismatch(path, "largest LSN", number(footer.max_lsn), number(d.max_lsn));
  return {};
}

}  // namespace velk
