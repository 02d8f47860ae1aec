#include "storage/snapshot/node_liveness.h"

#include <arrow/api.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>
#include <string>

#include "core/profile.h"
#include "storage/cache_base/cache_key.h"
#include "storage/cache/cache_set.h"
#include "storage/snapshot/node_table_access.h"
#include "storage/snapshot/snapshot.h"
#include "storage/snapshot/table_read_counts.h"
#include "storage/snapshot/table_seam.h"
#include "storage/sst/nodes/node_sst_format.h"
#include "storage/sst/nodes/node_sst_parquet.h"
#include "storage/sst/nodes/node_sst_reader.h"

namespace velk {

NodeLiveness::NodeLiveness(std::vector<Row> rows, std::span<const uint32_t> label_pool, const SstDescriptor& d) {
  identity_.id = d.id;
  identity_.row_count = d.row_count;
  identity_.size_bytes = d.size_bytes;
  identity_.min_key = d.min_key;
  identity_.max_key = d.max_key;
  identity_.min_lsn = d.min_lsn;
  identity_.max_lsn = d.max_lsn;
  // Row positions sorted, not the rows: a stable sort of the rows would
  // hold a second copy of them. Of several rows of one id the first in
  // table order stays.
  VELK_ASSERT(rows.size() < UINT32_MAX, "a node table with more rows than an index can place");
  std::vector<uint32_t> order(rows.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const auto& x = rows[a].id.bytes();
    const auto& y = rows[b].id.bytes();
    return x < y || (x == y && a < b);
  });
  size_t distinct = 0;
  for (size_t i = 0; i < order.size(); ++i) distinct += i == 0 || rows[order[i]].id != rows[order[i - 1]].id;
  entries_.reserve(distinct);
  for (size_t i = 0; i < order.size(); ++i) {
    if (i > 0 && rows[order[i]].id == rows[order[i - 1]].id) continue;
    const Row& r = rows[order[i]];
    Entry e{r.id, r.lsn, r.schema_version, static_cast<uint32_t>(labels_.size()), r.label_count, 0, r.live};
    const auto stored = label_pool.subspan(r.label_at, r.label_count);
    if (stored.size() == 1) {
      e.label = stored[0];
    } else {
      labels_.insert(labels_.end(), stored.begin(), stored.end());
    }
    entries_.push_back(e);
  }
  std::vector<Row>().swap(rows);
  std::vector<uint32_t>().swap(order);
  if (entries_.empty()) return;
  slots_.assign(std::bit_ceil(2 * entries_.size()), kEmpty);
  const size_t mask = slots_.size() - 1;
  for (size_t i = 0; i < entries_.size(); ++i) {
    size_t at = home(entries_[i].id);
    while (slots_[at] != kEmpty) at = (at + 1) & mask;
    slots_[at] = static_cast<uint32_t>(i);
  }
}

size_t NodeLiveness::home(const NodeId& id) const {
  const auto& b = id.bytes();
  return hash_(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())) & (slots_.size() - 1);
}

void NodeLiveness::prefetch_entry(const Entry& e) {
  // An entry need not sit within one line.
  const auto* at = reinterpret_cast<const char*>(&e);
  __builtin_prefetch(at);
  __builtin_prefetch(at + sizeof(Entry) - 1);
}

void NodeLiveness::prefetch(const NodeId& id) const {
  if (!slots_.empty()) __builtin_prefetch(slots_.data() + home(id));
}

void NodeLiveness::prefetch_version(const NodeId& id) const {
  if (slots_.empty()) return;
  // The first slot of the probe: the entry it names is the one found but
  // for collisions.
  const uint32_t s = slots_[home(id)];
  if (s == kEmpty) return;
  const Entry& e = entries_[s];
  prefetch_entry(e);
  if (e.label_count > 1) __builtin_prefetch(labels_.data() + e.label_at);
}

std::optional<NodeLiveness::Version> NodeLiveness::find(const NodeId& id) const {
  if (slots_.empty()) return std::nullopt;
  const size_t mask = slots_.size() - 1;
  for (size_t at = home(id);; at = (at + 1) & mask) {
    const uint32_t s = slots_[at];
    if (s == kEmpty) return std::nullopt;
    const Entry& e = entries_[s];
    if (e.id != id) continue;
    const std::span<const uint32_t> labels =
        e.label_count == 1 ? std::span<const uint32_t>(&e.label, 1)
                           : std::span<const uint32_t>(labels_).subspan(e.label_at, e.label_count);
    return Version{e.lsn, e.live, e.schema_version, labels};
  }
}

bool NodeLiveness::describes(const SstDescriptor& d) const {
  const SstDescriptor& i = identity_;
  return d.id == i.id && d.row_count == i.row_count && d.size_bytes == i.size_bytes && d.min_key == i.min_key &&
         d.max_key == i.max_key && d.min_lsn == i.min_lsn && d.max_lsn == i.max_lsn;
}

uint64_t NodeLiveness::estimated_bytes() const {
  return 256 + slots_.capacity() * sizeof(uint32_t) + entries_.capacity() * sizeof(Entry) + labels_.capacity() * 4;
}

namespace {

TableReadCounts& read_counts() {
  static TableReadCounts counts;
  return counts;
}

StorageError broken(std::string_view what) { return StorageError::invariant(std::string(what)); }

// Every row group of the table, one at a time, from the whole object or by
// ranges as a point lookup reads them; only the engine columns are
// decoded (the index holds no property), and the schema is checked for the
// columns a lookup's decode requires.
StorageResult<std::shared_ptr<const NodeLiveness>> build(const Snapshot& snap, const SstDescriptor& d,
                                                         const std::string& path) {
  const LabelDef label = snap.label_property_defs(d.scope);
  const FileMetadataPtr md = VELK_TRY(table_reads::at_table(table_reads::table_metadata(snap, d, path, nullptr), path));
  std::vector<NodeLiveness::Row> rows;
  rows.reserve(d.row_count);
  std::vector<uint32_t> label_pool;
  auto take = [&](const RecordBatches& batches) -> StorageResult<void> {
    for (const auto& batch : batches) {
      if (batch->num_rows() == 0) continue;
      auto ids = node_sst::typed_column<arrow::FixedSizeBinaryArray>(*batch, node_sst::kNodeId);
      auto tombstones = node_sst::typed_column<arrow::BooleanArray>(*batch, node_sst::kTombstone);
      auto lsns = node_sst::typed_column<arrow::UInt64Array>(*batch, node_sst::kLsn);
      auto versions = node_sst::typed_column<arrow::UInt64Array>(*batch, node_sst::kSchemaVersion);
      if (!ids || ids->byte_width() != 16 || !tombstones || !lsns || !versions) {
        return std::unexpected(broken("node table without its engine columns"));
      }
      // Label ids as a lookup reads them: the list's non-null values, none
      // when the column or its values are not of the stored kinds.
      auto list = node_sst::typed_column<arrow::ListArray>(*batch, node_sst::kLabels);
      std::shared_ptr<arrow::UInt32Array> values;
      if (list) values = std::dynamic_pointer_cast<arrow::UInt32Array>(list->values());
      for (int64_t r = 0; r < batch->num_rows(); ++r) {
        NodeLiveness::Row row{NodeId::from_bytes(std::span<const uint8_t, 16>(ids->GetValue(r), 16)), lsns->Value(r),
                              !tombstones->Value(r), versions->Value(r), static_cast<uint32_t>(label_pool.size()), 0};
        if (values && !list->IsNull(r)) {
          const int64_t end = list->value_offset(r) + list->value_length(r);
          for (int64_t i = list->value_offset(r); i < end; ++i) {
            if (!values->IsNull(i)) label_pool.push_back(values->Value(i));
          }
        }
        if (label_pool.size() > UINT32_MAX) return std::unexpected(broken("node table with too many labels to index"));
        row.label_count = static_cast<uint32_t>(label_pool.size() - row.label_at);
        rows.push_back(row);
      }
    }
    return {};
  };
  const int groups = md->num_row_groups();
  if (auto whole = VELK_TRY(table_reads::whole_table_bytes(snap, d, path, nullptr))) {
    NodeSst sst = VELK_TRY(table_reads::at_table(NodeSst::open_checked(label, *whole), path));
    if (md->num_rows() > 0 &&
        !VELK_TRY(table_reads::at_table(node_sst::holds_lookup_columns(sst, md, label.properties), path))) {
      return std::unexpected(broken("node table without its engine or declared columns"));
    }
    for (int g = 0; g < groups; ++g) {
      VELK_TRY(take(VELK_TRY(table_reads::at_table(node_sst::read_engine_columns(sst, md, g), path))));
    }
  } else {
    auto table = VELK_TRY(table_reads::at_table(table_reads::RangedNodeTable::open(snap, d, path, label, md), path));
    if (md->num_rows() > 0 && !VELK_TRY(table_reads::at_table(table->holds_lookup_columns(label.properties), path))) {
      return std::unexpected(broken("node table without its engine or declared columns"));
    }
    for (int g = 0; g < groups; ++g) {
      VELK_TRY(take(VELK_TRY(table_reads::at_table(table->read_engine_columns(g), path))));
    }
  }
  if (rows.size() >= UINT32_MAX) return std::unexpected(broken("node table with too many rows to index"));
  return std::make_shared<const NodeLiveness>(std::move(rows), label_pool, d);
}

}  // namespace

namespace table_reads {

StorageResult<std::shared_ptr<const NodeLiveness>> node_liveness(const Snapshot& snap, const SstDescriptor& d) {
  using Out = std::shared_ptr<const NodeLiveness>;
  const std::optional<CacheSet>& cache = snap.cache_set();
  const uint64_t after = snap.reader_cache_limits().node_liveness_after;
  if (!cache || after == UINT64_MAX || d.kind != SstKind::Nodes) return Out();
  std::string path = snap.object_path(d.path);
  // A table written again under the same path is told apart by its entry.
  if (auto hit = cache->get_node_liveness<NodeLiveness>(path); hit && hit->describes(d)) return hit;
  // Per row its id, LSN, schema version, liveness and lone label id, and at
  // most four slots.
  const uint64_t estimate = 256 + d.row_count * 64;
  if (cache_charge::entry(CacheKey::Kind::DecodedRowGroup, path.size(), estimate) > cache->budgets().decoded_row_group) {
    return Out();
  }
  if (!read_counts().count(path, after)) return Out();

  profile::TimedScope timed("Snapshot::index_node_liveness");
  auto index = build(snap, d, path);
  if (!index) {
    // Damage is reported by the row-group lookups, each for what it meets;
    // a failed fetch is tried again after as many reads.
    const auto kind = index.error().kind();
    if (kind == StorageError::Kind::Corrupted || kind == StorageError::Kind::Invariant) read_counts().refuse(path);
    return Out();
  }
  profile::record("storage::node_liveness_indexes", 0);
  cache->insert_node_liveness(std::move(path), *index, (*index)->estimated_bytes());
  return std::move(*index);
}

StorageResult<void> merge_node_liveness(const Snapshot& snap, const NodeId& id, std::optional<NodeVersion>& held) {
  const auto& ssts = snap.manifest().ssts;
  for (size_t p : node_tables_for(snap, id)) {
    const SstDescriptor& d = ssts[p];
    if (auto index = VELK_TRY(node_liveness(snap, d))) {
      if (auto v = index->find(id)) {
        std::optional<StoredNode> node;
        if (v->live) node = StoredNode{id, {}, {}, v->lsn, 0};
        record_if_newer(held, NodeVersion{v->lsn, std::move(node)});
      }
      continue;
    }
    VELK_TRY(merge_table_node_version(snap, d, id, held, nullptr, false));
  }
  return {};
}

namespace {

std::shared_ptr<const NodeLiveness> held_index(const LivenessMemo* memo, size_t p) {
  if (!memo) return nullptr;
  for (const auto& [at, index] : memo->held) {
    if (at == p) return index;
  }
  return nullptr;
}

}  // namespace

void warm_node_liveness(const Snapshot& snap, std::span<const NodeId> ids, LivenessMemo& memo, bool versions,
                        std::vector<std::vector<size_t>>* tables) {
  if (tables) tables->clear();
  const std::optional<CacheSet>& cache = snap.cache_set();
  const SnapshotReaderCacheLimits& limits = snap.reader_cache_limits();
  if (!cache || limits.simple_expand || limits.node_liveness_after == UINT64_MAX) return;
  const auto& ssts = snap.manifest().ssts;
  std::vector<std::pair<const NodeLiveness*, const NodeId*>> asked;
  if (tables) tables->reserve(ids.size());
  for (const NodeId& id : ids) {
    std::vector<size_t> found = node_tables_for(snap, id);
    for (size_t p : found) {
      auto index = held_index(&memo, p);
      if (!index && ssts[p].kind == SstKind::Nodes) {
        index = cache->get_node_liveness<NodeLiveness>(snap.object_path(ssts[p].path));
        if (!index || !index->describes(ssts[p])) continue;
        memo.held.emplace_back(p, index);
      }
      if (!index) continue;
      index->prefetch(id);
      if (versions) asked.emplace_back(index.get(), &id);
    }
    if (tables) tables->push_back(std::move(found));
  }
  // The runs asked for above arrive together; each find's version line is
  // then asked for the same way.
  for (const auto& [index, id] : asked) index->prefetch_version(*id);
}

StorageResult<void> merge_node_labels(const Snapshot& snap, const NodeId& id, std::optional<NodeVersion>& held,
                                      const LivenessMemo* memo) {
  if (snap.reader_cache_limits().simple_expand) return merge_node_version(snap, id, held, nullptr, false);
  const auto& ssts = snap.manifest().ssts;
  for (size_t p : node_tables_for(snap, id)) {
    const SstDescriptor& d = ssts[p];
    auto index = held_index(memo, p);
    if (!index) index = VELK_TRY(node_liveness(snap, d));
    if (index) {
      if (auto v = index->find(id)) {
        std::optional<StoredNode> node;
        if (v->live) {
          // As a row's lookup names them: the table's own label stands in
          // for a row without label ids.
          LabelSet labels;
          if (!v->labels.empty()) {
            labels = label_names_from_ids(v->labels, snap.label_dict(), d.scope);
          } else if (!d.scope.empty()) {
            labels.emplace(d.scope);
          }
          node = StoredNode{id, std::move(labels), {}, v->lsn, v->schema_version};
        }
        record_if_newer(held, NodeVersion{v->lsn, std::move(node)});
      }
      continue;
    }
    VELK_TRY(merge_table_node_version(snap, d, id, held, nullptr, false));
  }
  return {};
}

namespace {

void check_if_newer(std::optional<LabelCheck>& held, uint64_t lsn, bool live_with_label) {
  if (!held || held->lsn < lsn) held = LabelCheck{lsn, live_with_label};
}

bool carries(const std::optional<StoredNode>& node, std::string_view label) {
  return node && (label.empty() || node->has_label(label));
}

// Whether label_names_from_ids(ids, dict, scope) holds `label` (not empty).
bool ids_name(std::span<const uint32_t> ids, const LabelDict& dict, std::string_view scope, std::string_view label) {
  bool named = false;
  for (uint32_t i : ids) {
    if (auto name = dict.name(i)) {
      if (*name == label) return true;
      named = true;
    }
  }
  return !named && scope == label;
}

}  // namespace

StorageResult<void> merge_node_label_check(const Snapshot& snap, const NodeId& id, std::string_view label,
                                           std::optional<LabelCheck>& held, const LivenessMemo* memo,
                                           const std::vector<size_t>* tables) {
  auto enter = [&](const std::optional<NodeVersion>& v) {
    if (v) check_if_newer(held, v->lsn, carries(v->node, label));
  };
  if (snap.reader_cache_limits().simple_expand) {
    std::optional<NodeVersion> v;
    VELK_TRY(merge_node_version(snap, id, v, nullptr, false));
    enter(v);
    return {};
  }
  const auto& ssts = snap.manifest().ssts;
  std::vector<size_t> looked_up;
  if (!tables) looked_up = node_tables_for(snap, id);
  for (size_t p : tables ? *tables : looked_up) {
    const SstDescriptor& d = ssts[p];
    auto index = held_index(memo, p);
    if (!index) index = VELK_TRY(node_liveness(snap, d));
    if (index) {
      if (auto v = index->find(id)) {
        // The table's own label stands in for a row without label ids, as
        // merge_node_labels names them.
        const bool carried = label.empty() || ids_name(v->labels, snap.label_dict(), d.scope, label);
        check_if_newer(held, v->lsn, v->live && carried);
      }
      continue;
    }
    std::optional<NodeVersion> v;
    VELK_TRY(merge_table_node_version(snap, d, id, v, nullptr, false));
    enter(v);
  }
  return {};
}

}  // namespace table_reads
}  // namespace velk
