#include "storage/snapshot/node_locator_reads.h"

#include <algorithm>
#include <type_traits>

#include "core/byte_codec.h"
#include "storage/index/paged_index_reader.h"
#include "storage/manifest/manifest.h"
#include "storage/range_cache/pinned_range_source.h"
#include "storage/snapshot/cached_index_pages.h"
#include "storage/snapshot/object_access.h"
#include "storage/sst/nodes/exact_node_record.h"
#include "storage/sst/nodes/node_sst_decode.h"

namespace velk::table_reads {

namespace {

constexpr size_t kIdBytes = 16;
constexpr size_t kOrdinalBytes = 8;
// Batches of at most this many ids keep the locator pages they decode; a
// larger batch touches most pages once and gains nothing from keeping them.
constexpr size_t kKeptPagesBatch = 64;

std::vector<std::string> id_keys(std::span<const NodeId> ids) {
  std::vector<std::string> keys;
  keys.reserve(ids.size());
  for (const NodeId& id : ids) keys.emplace_back(reinterpret_cast<const char*>(id.bytes().data()), kIdBytes);
  return keys;
}

NodeId id_of(std::string_view key) {
  return NodeId::from_bytes(std::span<const uint8_t, 16>(reinterpret_cast<const uint8_t*>(key.data()), 16));
}

void count_lookup(const Snapshot& snap, const PagedLookupStats& stats, uint64_t extra_bytes) {
  if (!snap.cache_set()) return;
  CacheStats& c = snap.cache_set()->counters();
  c.add(CacheStats::paged_index_lookups);
  c.add(CacheStats::paged_index_pages_read, stats.pages_read);
  c.add(CacheStats::paged_index_leaf_entries, stats.leaf_entries_decoded);
  c.add(CacheStats::paged_index_bytes_read, byte_codec::saturating_add(stats.bytes_read, extra_bytes));
}

// The found entries of one lookup in the locator object, with the bytes of
// the header read before it; an error for which the locator is not trusted
// is kept apart from one that ends the batch.
struct Looked {
  PagedLookupResult result;
  uint64_t header_bytes = 0;
};

template <class Fn, class T = typename std::invoke_result_t<Fn>::value_type>
StorageResult<std::optional<T>> trusted(Fn&& read) {
  StorageResult<T> r = read();
  if (r) return std::optional<T>(std::move(*r));
  if (is_absence_like(r.error())) return std::optional<T>();
  return std::unexpected(std::move(r).error());
}

// A lookup of ascending ids, with the header bytes read before it.
struct SortedLooked {
  PagedSortedLookup result;
  uint64_t header_bytes = 0;
};

}  // namespace

StorageResult<std::optional<std::vector<std::pair<NodeId, ExactNodeRecord>>>> batch_exact_payloads(
    const Snapshot& snap, const SstDescriptor& d, std::span<const NodeId> sorted_ids,
    const runtime::QueryContext* ctx) {
  using Out = std::optional<std::vector<std::pair<NodeId, ExactNodeRecord>>>;
  const NodeLocatorDescriptor& loc = *d.node_locator;
  // The ids' own bytes are the keys, ascending as the ids do.
  std::vector<std::string_view> keys;
  keys.reserve(sorted_ids.size());
  for (const NodeId& id : sorted_ids) keys.emplace_back(reinterpret_cast<const char*>(id.bytes().data()), kIdBytes);
  if (!std::is_sorted(keys.begin(), keys.end())) std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  auto looked = VELK_TRY(trusted([&]() -> StorageResult<SortedLooked> {
    const std::string path = snap.object_path(loc.path);
    auto pinned = VELK_TRY(snap.head_sidecar_checked(path, loc.size_bytes));
    VELK_TRY(check_read_deadline(ctx));
    const auto pages =
        sorted_ids.size() <= kKeptPagesBatch ? index_page_store(snap, path, *pinned) : std::nullopt;
    PinnedRangeSource source(std::move(pinned));
    const Bytes header_bytes = VELK_TRY(source.read_range(0, kPagedHeaderSize));
    const PagedIndexHeader prefix = VELK_TRY(PagedIndexHeader::decode(header_bytes.view(), PagedIndexKind::NodeLocator));
    VELK_TRY(PagedIndexHeader::require_integrity_envelope(prefix.is_v2));
    SortedLooked l;
    l.header_bytes = header_bytes.size();
    l.result = VELK_TRY(
        PagedIndexReader(source, prefix.values_offset, PagedIndexKind::NodeRecord, pages ? &*pages : nullptr)
            .lookup_sorted(keys, {}, ctx));
    if (l.result.stats.entry_count != prefix.entry_count)
      return std::unexpected(StorageError::invariant("node-record index entry count differs from locator prefix"));
    return l;
  }));
  if (!looked || looked->result.stats.entry_count != loc.entry_count) return Out();

  // Any record that does not decode condemns the whole locator.
  std::vector<std::pair<NodeId, ExactNodeRecord>> records;
  records.reserve(looked->result.hits.size());
  for (const PagedSortedHit& hit : looked->result.hits) {
    const std::string& value = hit.value;
    auto rec = exact_node_record::decode(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
    if (!rec) return Out();
    records.emplace_back(id_of(keys[hit.key]), std::move(*rec));
  }
  count_lookup(snap, looked->result.stats, looked->header_bytes);
  return Out(std::move(records));
}

StorageResult<std::optional<std::vector<std::pair<NodeId, NodeVersion>>>> batch_exact_records(
    const Snapshot& snap, const SstDescriptor& d, std::span<const NodeId> sorted_ids,
    const runtime::QueryContext* ctx) {
  using Out = std::optional<std::vector<std::pair<NodeId, NodeVersion>>>;
  auto records = VELK_TRY(batch_exact_payloads(snap, d, sorted_ids, ctx));
  if (!records) return Out();
  std::vector<std::pair<NodeId, NodeVersion>> versions;
  versions.reserve(records->size());
  for (auto& [id, rec] : *records) {
    NodeVersion v{rec.lsn, std::nullopt};
    if (rec.payload) {
      auto node = node_sst::row_to_node_record(id, rec.lsn, *rec.payload, snap.label_dict(), d.scope);
      if (!node) return Out();
      v.node = std::move(*node);
    }
    versions.emplace_back(id, std::move(v));
  }
  return Out(std::move(versions));
}

StorageResult<RecordBatches> batch_ordinal_rows(const Snapshot& snap, const SstDescriptor& d, const std::string& path,
                                                const FileMetadataPtr& metadata, const LabelDef& label,
                                                std::vector<uint64_t> ordinals, const runtime::QueryContext* ctx) {
  if (auto whole = VELK_TRY(whole_table_bytes(snap, d, path, ctx))) {
    NodeSst sst = VELK_TRY(at_table(NodeSst::open_checked(label, *whole), path));
    return node_sst::read_rows_by_ordinals(sst, metadata, std::move(ordinals));
  }
  const RangedOpenTexts texts{"parquet ordinal open async", "parquet ordinal build async",
                              "parquet ordinal collect async"};
  auto table = VELK_TRY(at_table(RangedNodeTable::open(snap, d, path, label, metadata, texts), path));
  return table->read_rows_by_ordinals(std::move(ordinals));
}

StorageResult<bool> batch_locator_rows(const Snapshot& snap, const SstDescriptor& d, const std::string& path,
                                       const FileMetadataPtr& metadata, const LabelDef& label,
                                       std::span<const NodeId> sorted_ids, NodeVersionMap& candidates,
                                       const runtime::QueryContext* ctx) {
  const NodeLocatorDescriptor& loc = *d.node_locator;
  auto looked = VELK_TRY(trusted([&]() -> StorageResult<Looked> {
    const std::string path = snap.object_path(loc.path);
    auto pinned = VELK_TRY(snap.head_sidecar_checked(path, loc.size_bytes));
    const auto pages =
        sorted_ids.size() <= kKeptPagesBatch ? index_page_store(snap, path, *pinned) : std::nullopt;
    PinnedRangeSource source(std::move(pinned));
    Looked l;
    l.result = VELK_TRY(PagedIndexReader(source, 0, PagedIndexKind::NodeLocator, pages ? &*pages : nullptr)
                            .lookup_batch(id_keys(sorted_ids), {}, ctx));
    for (const auto& [key, value] : l.result.values) {
      if (key.size() != kIdBytes || value.size() != kOrdinalBytes)
        return std::unexpected(StorageError::invariant("invalid node-locator entry"));
    }
    return l;
  }));
  if (!looked || looked->result.stats.entry_count != loc.entry_count) return false;
  count_lookup(snap, looked->result.stats, 0);
  const auto& located = looked->result.values;
  if (located.empty()) return true;

  std::vector<uint64_t> ordinals;
  NodeIdHashSet ids;
  for (const auto& [key, value] : located) {
    ordinals.push_back(byte_codec::load_u64_le(reinterpret_cast<const uint8_t*>(value.data())));
    ids.insert(id_of(key));
  }
  std::sort(ordinals.begin(), ordinals.end());
  ordinals.erase(std::unique(ordinals.begin(), ordinals.end()), ordinals.end());

  // Rows that do not decode are the table's damage.
  RecordBatches rows =
      VELK_TRY(at_table(batch_ordinal_rows(snap, d, path, metadata, label, std::move(ordinals), ctx), path));
  // The rows read are one per distinct ordinal; they must carry exactly the
  // located ids, or the locator points at the wrong rows.
  BatchLookupMap found;
  VELK_TRY(table_reads::at_table(
      node_sst::decode_batch_for_lookup(rows, label.properties, snap.label_dict(), d.scope, ids, found), path));
  if (found.size() != ids.size()) return false;
  merge_found(std::move(found), candidates);
  return true;
}

}  // namespace velk::table_reads
