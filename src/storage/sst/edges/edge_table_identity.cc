#include "storage/sst/edges/edge_table_identity.h"

#include "core/blake3.h"
#include "storage/sst/nodes/node_sst_identity.h"

namespace velk {

StorageResult<void> check_edge_table_identity(const SstDescriptor& d, uint64_t object_size,
                                              const EdgeSstFooter& footer, std::string_view path) {
  auto number = [](uint64_t v) { return std::to_string(v); };
  auto key = [](const EdgeKey& k) { return blake3::to_hex(std::span<const uint8_t>(k.data(), k.size())); };
  if (object_size != d.size_bytes) return table_entry_mismatch(path, "size", number(object_size), number(d.size_bytes));
  if (footer.edge_count != d.row_count) return table_entry_mismatch(path, "edge count", number(footer.edge_count), number(d.row_count));
  if (footer.min_key != d.min_key) return table_entry_mismatch(path, "smallest key", key(footer.min_key), key(d.min_key));
  if (footer.max_key != d.max_key) return table_entry_mismatch(path, "largest key", key(footer.max_key), key(d.max_key));
  if (footer.min_lsn != d.min_lsn) return table_entry_mismatch(path, "smallest LSN", number(footer.min_lsn), number(d.min_lsn));
  if (footer.max_lsn != d.max_lsn) return table_entry_mismatch(path, "largest LSN", number(footer.max_lsn), number(d.max_lsn));
  return {};
}

}  // namespace velk
