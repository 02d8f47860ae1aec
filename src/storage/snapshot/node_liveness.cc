#include "storage/snapshot/node_liveness.h"

#include <arrow/api.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <map>
#include <numeric>
#include <string>

#include "core/env.h"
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

namespace {

// VELKDB_LIVENESS_SLOTS_ONE_BY_ONE=1 fills an index's slots one insert after
// another, hashing each home as it goes (the road the other is tested against).
constexpr const char* kSlotsOneByOneVar = "VELKDB_LIVENESS_SLOTS_ONE_BY_ONE";

}  // namespace

struct NodeLiveness::Builder::State {
  std::unique_ptr<NodeLiveness> index;
  // Rows whose ids all ascend need no sort: a key-ordered table's.
  bool ascending = true;
  bool narrow = true;
  std::map<std::vector<uint32_t>, uint32_t> set_of;
  std::vector<uint32_t> scratch;
  uint32_t last_set = UINT32_MAX;
  std::map<uint64_t, uint32_t> version_of;
  uint32_t last_version = UINT32_MAX;
};

NodeLiveness::Builder::Builder(const SstDescriptor& d, size_t expected_rows) : state_(std::make_unique<State>()) {
  state_->index = std::make_unique<NodeLiveness>(Unfilled{});
  NodeLiveness& x = *state_->index;
  x.identity_.id = d.id;
  x.identity_.row_count = d.row_count;
  x.identity_.size_bytes = d.size_bytes;
  x.identity_.min_key = d.min_key;
  x.identity_.max_key = d.max_key;
  x.identity_.min_lsn = d.min_lsn;
  x.identity_.max_lsn = d.max_lsn;
  x.lsn_base_ = d.min_lsn;
  x.entries_.reserve(expected_rows);
}

NodeLiveness::Builder::~Builder() = default;

size_t NodeLiveness::Builder::rows() const { return state_->index->entries_.size(); }

void NodeLiveness::Builder::add(const NodeId& id, uint64_t lsn, bool live, uint64_t schema_version,
                                std::span<const uint32_t> labels) {
  State& st = *state_;
  NodeLiveness& x = *st.index;
  VELK_ASSERT(x.entries_.size() < kLiveBit, "a node table with more rows than an index can place");
  if (!x.entries_.empty() && !(x.entries_.back().id.bytes() < id.bytes())) st.ascending = false;
  Entry e{id, 0, 0, 0};
  // The descriptor's bounds give the base; an LSN outside 32 bits of it
  // widens the index's LSNs rather than trusting them.
  if (st.narrow && (lsn < x.lsn_base_ || lsn - x.lsn_base_ > UINT32_MAX)) {
    st.narrow = false;
    x.lsns_.reserve(x.entries_.capacity());
    for (const Entry& held : x.entries_) x.lsns_.push_back(x.lsn_base_ + held.lsn);
  }
  if (st.narrow) {
    e.lsn = static_cast<uint32_t>(lsn - x.lsn_base_);
  } else {
    x.lsns_.push_back(lsn);
  }
  const bool same_set = st.last_set != UINT32_MAX && x.sets_[st.last_set].second == labels.size() &&
                        std::equal(labels.begin(), labels.end(), x.labels_.begin() + x.sets_[st.last_set].first);
  if (!same_set) {
    st.scratch.assign(labels.begin(), labels.end());
    auto [at, fresh] = st.set_of.try_emplace(st.scratch, static_cast<uint32_t>(x.sets_.size()));
    if (fresh) {
      x.sets_.emplace_back(static_cast<uint32_t>(x.labels_.size()), static_cast<uint32_t>(labels.size()));
      x.labels_.insert(x.labels_.end(), labels.begin(), labels.end());
    }
    st.last_set = at->second;
  }
  e.labels = st.last_set;
  if (st.last_version == UINT32_MAX || x.versions_[st.last_version] != schema_version) {
    auto [at, fresh] = st.version_of.try_emplace(schema_version, static_cast<uint32_t>(x.versions_.size()));
    if (fresh) x.versions_.push_back(schema_version);
    st.last_version = at->second;
  }
  e.version = st.last_version | (live ? kLiveBit : 0);
  x.entries_.push_back(e);
}

std::shared_ptr<const NodeLiveness> NodeLiveness::Builder::finish() && {
  NodeLiveness& x = *state_->index;
  if (!state_->ascending) {
    // Entry positions sorted, not the entries: a stable sort would hold a
    // second copy. Of several rows of one id the first in table order stays.
    std::vector<uint32_t> order(x.entries_.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      const auto& p = x.entries_[a].id.bytes();
      const auto& q = x.entries_[b].id.bytes();
      return p < q || (p == q && a < b);
    });
    std::vector<Entry> entries;
    std::vector<uint64_t> lsns;
    for (size_t i = 0; i < order.size(); ++i) {
      if (i > 0 && x.entries_[order[i]].id == x.entries_[order[i - 1]].id) continue;
      entries.push_back(x.entries_[order[i]]);
      if (!x.lsns_.empty()) lsns.push_back(x.lsns_[order[i]]);
    }
    x.entries_ = std::move(entries);
    x.lsns_ = std::move(lsns);
  }
  x.entries_.shrink_to_fit();
  x.lsns_.shrink_to_fit();
  x.index_slots();
  return std::shared_ptr<const NodeLiveness>(std::move(state_->index));
}

NodeLiveness::NodeLiveness(std::vector<Row> rows, std::span<const uint32_t> label_pool, const SstDescriptor& d) {
  Builder b(d, rows.size());
  for (const Row& r : rows) b.add(r.id, r.lsn, r.live, r.schema_version, label_pool.subspan(r.label_at, r.label_count));
  *this = *std::move(b).finish();
}

void NodeLiveness::index_slots() {
  if (entries_.empty()) return;
  slots_.assign(std::bit_ceil(2 * entries_.size()), kEmpty);
  const size_t mask = slots_.size() - 1;
  auto place = [&](size_t i, size_t at) {
    while (slots_[at] != kEmpty) at = (at + 1) & mask;
    slots_[at] = static_cast<uint32_t>(i);
  };
  const size_t n = entries_.size();
  if (env::switch_on(kSlotsOneByOneVar)) {
    for (size_t i = 0; i < n; ++i) place(i, home(entries_[i].id));
    return;
  }
  // The same inserts in the same order, each home hashed and its slot asked
  // for some inserts ahead, so that the inserts' misses into the slots
  // overlap: an index is built within a statement's first reads.
  constexpr size_t kAhead = 16;
  std::array<size_t, kAhead> homes{};
  for (size_t i = 0; i < std::min(n, kAhead); ++i) {
    homes[i] = home(entries_[i].id);
    __builtin_prefetch(slots_.data() + homes[i], 1);
  }
  for (size_t i = 0; i < n; ++i) {
    const size_t at = homes[i % kAhead];
    if (i + kAhead < n) {
      const size_t next = home(entries_[i + kAhead].id);
      homes[i % kAhead] = next;
      __builtin_prefetch(slots_.data() + next, 1);
    }
    place(i, at);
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
  prefetch_entry(entries_[s]);
  if (!lsns_.empty()) __builtin_prefetch(lsns_.data() + s);
}

std::optional<NodeLiveness::Version> NodeLiveness::find(const NodeId& id) const {
  if (slots_.empty()) return std::nullopt;
  const size_t mask = slots_.size() - 1;
  for (size_t at = home(id);; at = (at + 1) & mask) {
    const uint32_t s = slots_[at];
    if (s == kEmpty) return std::nullopt;
    const Entry& e = entries_[s];
    if (e.id != id) continue;
    const auto [first, count] = sets_[e.labels];
    return Version{lsns_.empty() ? lsn_base_ + e.lsn : lsns_[s], (e.version & kLiveBit) != 0,
                   versions_[e.version & ~kLiveBit], std::span<const uint32_t>(labels_).subspan(first, count)};
  }
}

bool NodeLiveness::describes(const SstDescriptor& d) const {
  const SstDescriptor& i = identity_;
  return d.id == i.id && d.row_count == i.row_count && d.size_bytes == i.size_bytes && d.min_key == i.min_key &&
         d.max_key == i.max_key && d.min_lsn == i.min_lsn && d.max_lsn == i.max_lsn;
}

uint64_t NodeLiveness::estimated_bytes() const {
  return 256 + slots_.capacity() * sizeof(uint32_t) + entries_.capacity() * sizeof(Entry) + labels_.capacity() * 4 +
         lsns_.capacity() * 8 + sets_.capacity() * 8 + versions_.capacity() * 8;
}

namespace {

TableReadCounts& read_counts() {
  static TableReadCounts counts;
  return counts;
}

// Ids batches have asked of a table without an index. A row-group lookup
// of one id costs about what indexing this many rows does, so the lookups
// a table answers before its index is built cost at most about the index.
constexpr uint64_t kLivenessRowsPerLookup = 32;
constexpr const char* kBatchLivenessIndexVar = "VELKDB_BATCH_LIVENESS_INDEX";

TableReadCounts& batch_lookup_counts() {
  static TableReadCounts counts;
  return counts;
}

StorageError broken(std::string_view what) { return StorageError::invariant(std::string(what)); }

// VELKDB_LIVENESS_DECODE_ALL=1 builds every index from decoded row groups,
// leaving kept engine columns alone (the road the other is tested against).
constexpr const char* kLivenessDecodeAllVar = "VELKDB_LIVENESS_DECODE_ALL";

// Every row group of the table, one at a time, from the whole object or by
// ranges as a point lookup reads them; only the engine columns are
// decoded (the index holds no property), and the schema is checked for the
// columns a lookup's decode requires.
StorageResult<std::shared_ptr<const NodeLiveness>> build(const Snapshot& snap, const SstDescriptor& d,
                                                         const std::string& path) {
  const LabelDef label = snap.label_property_defs(d.scope);
  const FileMetadataPtr md = VELK_TRY(table_reads::at_table(table_reads::table_metadata(snap, d, path, nullptr), path));
  NodeLiveness::Builder index(d, static_cast<size_t>(std::min<uint64_t>(d.row_count, uint64_t{1} << 26)));
  std::vector<uint32_t> labels;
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
        if (index.rows() >= (size_t{1} << 31) - 1) return std::unexpected(broken("node table with too many rows to index"));
        labels.clear();
        if (values && !list->IsNull(r)) {
          const int64_t end = list->value_offset(r) + list->value_length(r);
          for (int64_t i = list->value_offset(r); i < end; ++i) {
            if (!values->IsNull(i)) labels.push_back(values->Value(i));
          }
        }
        index.add(NodeId::from_bytes(std::span<const uint8_t, 16>(ids->GetValue(r), 16)), lsns->Value(r),
                  !tombstones->Value(r), versions->Value(r), labels);
      }
    }
    return {};
  };
  const int groups = md->num_row_groups();
  // Engine columns a label lookup kept are what the index is built from,
  // taken out of the cache: once the index exists nothing reads them.
  const std::optional<CacheSet>& cache = snap.cache_set();
  auto kept_group = [&](int g) -> std::shared_ptr<const RecordBatches> {
    if (!cache || env::switch_on(kLivenessDecodeAllVar)) return nullptr;
    auto hit = cache->get_table_derived<RecordBatches>(path, table_reads::engine_group_key(g));
    if (hit) cache->remove_key(CacheKey::decoded_row_group(path, table_reads::engine_group_key(g)));
    return hit;
  };
  if (auto whole = VELK_TRY(table_reads::whole_table_bytes(snap, d, path, nullptr))) {
    NodeSst sst = VELK_TRY(table_reads::at_table(NodeSst::open_checked(label, *whole), path));
    if (md->num_rows() > 0 &&
        !VELK_TRY(table_reads::at_table(node_sst::holds_lookup_columns(sst, md, label.properties), path))) {
      return std::unexpected(broken("node table without its engine or declared columns"));
    }
    for (int g = 0; g < groups; ++g) {
      if (auto kept = kept_group(g)) {
        VELK_TRY(take(*kept));
        continue;
      }
      VELK_TRY(take(VELK_TRY(table_reads::at_table(node_sst::read_engine_columns(sst, md, g), path))));
    }
  } else {
    auto table = VELK_TRY(table_reads::at_table(table_reads::RangedNodeTable::open(snap, d, path, label, md), path));
    if (md->num_rows() > 0 && !VELK_TRY(table_reads::at_table(table->holds_lookup_columns(label.properties), path))) {
      return std::unexpected(broken("node table without its engine or declared columns"));
    }
    for (int g = 0; g < groups; ++g) {
      if (auto kept = kept_group(g)) {
        VELK_TRY(take(*kept));
        continue;
      }
      VELK_TRY(take(VELK_TRY(table_reads::at_table(table->read_engine_columns(g), path))));
    }
  }
  return std::move(index).finish();
}

}  // namespace

namespace table_reads {

StorageResult<std::shared_ptr<const NodeLiveness>> node_liveness(const Snapshot& snap, const SstDescriptor& d,
                                                                 bool now) {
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
  if (!now && !read_counts().count(path, after)) return Out();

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
    VELK_TRY(merge_table_node_point(snap, d, id, held));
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

bool probed_table(const LivenessMemo* memo, size_t p) {
  return memo && std::find(memo->probed.begin(), memo->probed.end(), p) != memo->probed.end();
}

// Per node table without an index, whether this batch's ids in it are
// looked up by row group or its index is built now.
void plan_unindexed(const Snapshot& snap, std::span<const std::pair<size_t, uint64_t>> unindexed, LivenessMemo& memo) {
  if (unindexed.empty() || env::switch_on(kBatchLivenessIndexVar)) return;
  const auto& ssts = snap.manifest().ssts;
  const uint64_t after = snap.reader_cache_limits().node_liveness_after;
  for (const auto& [p, asked] : unindexed) {
    const SstDescriptor& d = ssts[p];
    const uint64_t budget = after == 0 ? 0 : d.row_count / kLivenessRowsPerLookup;
    if (!batch_lookup_counts().count(snap.object_path(d.path), budget, asked)) {
      profile::record("storage::liveness_batch_lookups", 0);
      memo.probed.push_back(p);
      continue;
    }
    // A failed build leaves the table to the lookups, which report damage.
    auto index = node_liveness(snap, d, true);
    if (index && *index) memo.held.emplace_back(p, std::move(*index));
  }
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
  // Node tables without a kept index, with the number of ids they may hold.
  std::vector<std::pair<size_t, uint64_t>> unindexed;
  if (tables) tables->reserve(ids.size());
  for (const NodeId& id : ids) {
    std::vector<size_t> found = node_tables_for(snap, id);
    for (size_t p : found) {
      auto index = held_index(&memo, p);
      if (!index && ssts[p].kind == SstKind::Nodes) {
        index = cache->get_node_liveness<NodeLiveness>(snap.object_path(ssts[p].path));
        if (!index || !index->describes(ssts[p])) {
          auto at = std::find_if(unindexed.begin(), unindexed.end(), [&](const auto& u) { return u.first == p; });
          if (at == unindexed.end()) {
            unindexed.emplace_back(p, 1);
          } else {
            ++at->second;
          }
          continue;
        }
        memo.held.emplace_back(p, index);
      }
      if (!index) continue;
      index->prefetch(id);
      if (versions) asked.emplace_back(index.get(), &id);
    }
    if (tables) tables->push_back(std::move(found));
  }
  plan_unindexed(snap, unindexed, memo);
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
    if (!index && !probed_table(memo, p)) index = VELK_TRY(node_liveness(snap, d));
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
    // A batch's tables keep the road its plan chose.
    if (!memo) {
      VELK_TRY(merge_table_node_point(snap, d, id, held));
    } else {
      VELK_TRY(merge_table_node_version(snap, d, id, held, nullptr, false));
    }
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
    if (!index && !probed_table(memo, p)) index = VELK_TRY(node_liveness(snap, d));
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
    if (!memo && !tables) {
      VELK_TRY(merge_table_node_point(snap, d, id, v));
    } else {
      VELK_TRY(merge_table_node_version(snap, d, id, v, nullptr, false));
    }
    enter(v);
  }
  return {};
}

}  // namespace table_reads
}  // namespace velk
