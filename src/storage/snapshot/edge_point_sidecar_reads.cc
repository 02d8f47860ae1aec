// The edge-point sidecar of a forward edge table: one HEAD and one batched
// paged-index lookup answer every pending key of the table without opening
// it. The table stays authoritative: whatever is wrong with the sidecar
// (missing, of another table, any damaged record) sends the whole table's
// keys to the table read, never a partial answer.

#include "storage/index/paged_index_reader.h"
#include "storage/manifest/manifest.h"
#include "storage/range_cache/pinned_range_source.h"
#include "storage/snapshot/edge_point_properties.h"
#include "storage/snapshot/object_access.h"
#include "storage/snapshot/snapshot.h"
#include "storage/sst/edges/edge_point_record.h"

namespace velk {

namespace {

constexpr std::string_view kTableSuffix = ".ep.csr";
constexpr std::string_view kSidecarSuffix = ".epidx";
constexpr size_t kKeyBytes = 32;

std::string key_text(const EdgePointKey& key) {
  const auto b = key.bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

EdgePointKey sidecar_point_key(std::string_view bytes) {
  auto id = [&](size_t at) {
    return NodeId::from_bytes(std::span<const uint8_t, 16>(reinterpret_cast<const uint8_t*>(bytes.data()) + at, 16));
  };
  return EdgePointKey{id(0), id(16)};
}

// The records of the found entries; any Invariant error condemns the
// sidecar as a whole.
StorageResult<EdgePointSidecarRecords> decode_records(const std::map<std::string, std::string>& found,
                                                      bool with_properties) {
  EdgePointSidecarRecords records;
  for (const auto& [key, value] : found) {
    if (key.size() != kKeyBytes) return std::unexpected(StorageError::invariant("edge-point paged-index key is not 32 bytes"));
    EdgePointRecord rec = VELK_TRY(EdgePointRecord::decode(value));
    std::optional<PropertyMap> body;
    if (!rec.tombstone) {
      body.emplace();
      if (with_properties) {
        auto props = edge_point_properties_from_json(rec.payload);
        if (!props) return std::unexpected(edge_point_properties_error(props.error()));
        body = std::move(*props);
      }
    }
    records.emplace(sidecar_point_key(key), std::pair{rec.lsn, std::move(body)});
  }
  return records;
}

}  // namespace

std::optional<std::string> edge_point_sidecar_path(const SstDescriptor& d) {
  if (d.kind != SstKind::EdgesFwd || !d.path.ends_with(kTableSuffix)) return std::nullopt;
  std::string path = d.path.substr(0, d.path.size() - kTableSuffix.size());
  path += kSidecarSuffix;
  return path;
}

StorageResult<std::optional<EdgePointSidecarRecords>> Snapshot::read_edge_point_sidecar(
    const SstDescriptor& d, std::span<const EdgePointKey> keys, bool with_properties) const {
  const std::optional<EdgePointSidecarRecords> use_table;
  const auto relative = edge_point_sidecar_path(d);
  if (!relative) return use_table;
  auto classify = [&](StorageError e) -> StorageResult<std::optional<EdgePointSidecarRecords>> {
    if (is_absence_like(e)) return use_table;
    return std::unexpected(std::move(e));
  };

  auto source = head_sidecar_checked(object_path(*relative), std::nullopt);
  if (!source) return classify(std::move(source).error());
  PinnedRangeSource ranges(std::move(*source));
  std::vector<std::string> wanted;
  wanted.reserve(keys.size());
  for (const EdgePointKey& k : keys) wanted.push_back(key_text(k));
  auto found = PagedIndexReader(ranges, 0, PagedIndexKind::EdgePoint).lookup_batch(wanted, std::nullopt);
  if (!found) return classify(std::move(found).error());
  // A sidecar of another table (or another version of this one).
  if (found->stats.entry_count != d.row_count) return use_table;
  if (cache_set_) {
    CacheStats& stats = cache_set_->counters();
    stats.add(CacheStats::paged_index_lookups);
    stats.add(CacheStats::paged_index_pages_read, found->stats.pages_read);
    stats.add(CacheStats::paged_index_leaf_entries, found->stats.leaf_entries_decoded);
    stats.add(CacheStats::paged_index_bytes_read, found->stats.bytes_read);
  }
  auto records = decode_records(found->values, with_properties);
  if (!records) return classify(std::move(records).error());
  return std::optional<EdgePointSidecarRecords>(std::move(*records));
}

}  // namespace velk
