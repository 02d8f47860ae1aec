// Node reads of a snapshot: point and batched lookups through the node
// caches, and scans. The memtable is read before any table, and the newest
// LSN wins.

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>
#include <unordered_map>

#include "core/env.h"
#include "core/profile.h"
#include "storage/memtable/memtable_label_members.h"
#include "storage/snapshot/id_bounds.h"
#include "storage/snapshot/labelled_ids.h"
#include "storage/snapshot/memtable_node_walk.h"
#include "storage/snapshot/node_liveness.h"
#include "storage/snapshot/snapshot.h"
#include "storage/record/write_record.h"
#include "storage/snapshot/table_seam.h"

namespace velk {

namespace {

std::optional<StoredNode> with_label(std::optional<StoredNode> node, std::string_view label) {
  if (node && !label.empty() && !node->has_label(label)) return std::nullopt;
  return node;
}

PropertyMap cut_to(const PropertyMap& props, const LabelSet& names) {
  std::vector<PropertyMap::Entry> kept;
  for (const auto& entry : props) {
    if (names.contains(entry.first)) kept.push_back(entry);
  }
  return PropertyMap::from_entries(std::move(kept));
}

// A memtable version with its labels alone, its properties unread.
StorageResult<StoredNode> labels_only(const Snapshot& snap, const NodeId& id, const MemtableEntry& e) {
  StoredNode n{id, {}, {}, e.lsn, 0};
  if (auto ids = NodeWriteRecord::peek_labels(*e.payload)) {
    n.labels = label_names_from_ids(*ids, snap.label_dict());
  } else {
    // A record the peek cannot read is decoded, for its error.
    n.labels = VELK_TRY(snap.decode_memtable_node(id, e)).labels;
  }
  return n;
}

// The committed memtable's node ids a scan of `label_id` (none: a label
// the dictionary lacks) must decode, ascending: the label's upserts and any
// whose labels do not read alone. None where walking every record costs
// less than seeking the label's own.
std::optional<std::vector<NodeId>> memtable_label_candidates(const Snapshot& snap, std::string_view label,
                                                             std::optional<uint32_t> label_id) {
  // Live counts kept for the memtable tell a label most nodes carry without
  // building the members.
  if (const auto& cell = snap.memtable_count_cell()) {
    const CountLookup total = MemtableIndexState::cached_count(*cell, std::nullopt);
    const CountLookup of_label = MemtableIndexState::cached_count(*cell, label);
    if (total.hit && of_label.hit && of_label.count > total.count / 2) return std::nullopt;
  }
  const auto members = MemtableLabelMembers::of(snap.memtable_map());
  const NodeIdSet* with = label_id ? members->with_label(*label_id) : nullptr;
  const NodeIdSet& unreadable = members->unreadable();
  const size_t n = (with ? with->size() : 0) + unreadable.size();
  if (n > members->node_entries() / 2) return std::nullopt;
  std::vector<NodeId> ids;
  ids.reserve(n);
  auto a = with ? with->begin() : unreadable.end();
  const auto a_end = with ? with->end() : unreadable.end();
  auto b = unreadable.begin();
  while (a != a_end || b != unreadable.end()) {
    if (b == unreadable.end() || (a != a_end && *a < *b)) {
      ids.push_back(*a++);
    } else {
      ids.push_back(*b++);
    }
  }
  return ids;
}

const MemtableEntry& candidate_entry(const Snapshot& snap, const NodeId& id) {
  const MemtableEntry* e = snap.memtable_map().get(MemKey::node(id));
  VELK_ASSERT(e && !e->is_tombstone(), "memtable label members name a node the map does not hold");
  return *e;
}

}  // namespace

std::optional<std::optional<StoredNode>> Snapshot::cached_node(NodeCacheKey& key, std::string_view own_hit,
                                                               std::string_view shared_hit) const {
  if (const NodeCache* own = node_cache_.built()) {
    if (NodeCacheAnswer a = own->get(key); a.hit) {
      profile::record(own_hit, 0);
      return std::move(a.node);
    }
  } else {
    node_cache().count_misses(1);
  }
  if (shared_node_cache_) {
    if (NodeCacheAnswer a = shared_node_cache_->get(key); a.hit) {
      profile::record(shared_hit, 0);
      node_cache().insert(std::move(key), a.node);
      return std::move(a.node);
    }
  }
  return std::nullopt;
}

StorageResult<std::optional<StoredNode>> Snapshot::lookup_node(std::string_view label, const NodeId& id,
                                                               const runtime::QueryContext* ctx) const {
  profile::TimedScope timed("Snapshot::lookup_node");
  NodeCacheKey key = node_cache_key(label, id);
  if (auto hit = cached_node(key, "Snapshot::lookup_node.l1_hit", "Snapshot::lookup_node.l2_hit")) {
    return std::move(*hit);
  }
  std::optional<StoredNode> found = with_label(VELK_TRY(lookup_node_by_id(id, ctx)), label);
  if (shared_node_cache_) shared_node_cache_->insert(key, found);
  node_cache().insert(std::move(key), found);
  return found;
}

StorageResult<std::optional<StoredNode>> Snapshot::lookup_node_by_id(const NodeId& id,
                                                                     const runtime::QueryContext* ctx) const {
  profile::TimedScope timed("Snapshot::lookup_node_by_id");
  std::optional<NodeVersion> held;
  if (const MemtableEntry* e = memtable_get_node(id)) {
    if (e->is_tombstone()) {
      held = NodeVersion{e->lsn, std::nullopt};
    } else {
      held = NodeVersion{e->lsn, VELK_TRY(decode_memtable_node(id, *e))};
    }
  }
  VELK_TRY(table_reads::merge_node_version(*this, id, held, ctx));
  if (!held) return std::nullopt;
  return std::move(held->node);
}

namespace {

// The newest version of `id` with its labels, its properties unread.
// `e`: the memtable's entry of `id`, null when it holds none.
StorageResult<std::optional<NodeVersion>> labels_version_from(const Snapshot& snap, const NodeId& id,
                                                              const MemtableEntry* e,
                                                              const table_reads::LivenessMemo* memo) {
  std::optional<NodeVersion> held;
  if (e) {
    held = NodeVersion{e->lsn, std::nullopt};
    if (!e->is_tombstone()) held->node = VELK_TRY(labels_only(snap, id, *e));
  }
  VELK_TRY(table_reads::merge_node_labels(snap, id, held, memo));
  return held;
}

StorageResult<std::optional<NodeVersion>> labels_version(const Snapshot& snap, const NodeId& id,
                                                         const table_reads::LivenessMemo* memo) {
  return labels_version_from(snap, id, snap.memtable_get_node(id), memo);
}

std::optional<StoredNode> labels_answer(std::optional<NodeVersion> held) {
  if (!held || !held->node) return std::nullopt;
  held->node->properties = PropertyMap{};
  return std::move(held->node);
}

}  // namespace

StorageResult<std::vector<std::optional<StoredNode>>> table_reads::lookup_nodes_labels(const Snapshot& snap,
                                                                                     std::span<const NodeId> ids) {
  profile::TimedScope timed("Snapshot::lookup_nodes_labels");
  LivenessMemo memo;
  warm_node_liveness(snap, ids, memo);
  std::vector<const MemtableEntry*> entries;
  snap.memtable_get_nodes(ids, entries);
  std::vector<std::optional<StoredNode>> out;
  out.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    out.push_back(labels_answer(VELK_TRY(labels_version_from(snap, ids[i], entries[i], &memo))));
  }
  return out;
}

StorageResult<std::vector<uint8_t>> table_reads::nodes_live_with_label(const Snapshot& snap,
                                                                       std::span<const NodeId> ids,
                                                                       std::string_view label,
                                                                       LabelledIdsMemo* shared) {
  profile::TimedScope timed("Snapshot::nodes_live_with_label");
  std::vector<const MemtableEntry*> entries;
  snap.memtable_get_nodes(ids, entries);
  std::vector<uint8_t> out(ids.size(), 0);
  // Liveness alone of ids the memtable lacks is what tables' labelled ids
  // answer; the rest go by the rows.
  std::vector<size_t> rest;
  if (label.empty()) {
    LabelledIdsMemo own;
    LabelledIdsMemo& labelled = shared ? *shared : own;
    // The leaf entries of the ids a few places ahead load while this one is
    // searched: each search of a cold leaf would wait on its own.
    constexpr size_t kAhead = 8;
    const bool ahead = labelled_ids_ahead();
    std::array<std::vector<size_t>, kAhead> tables_ahead;
    auto look_ahead = [&](size_t i) {
      if (entries[i]) return;
      tables_ahead[i % kAhead] = node_tables_for(snap, ids[i]);
      prefetch_labelled_ids(labelled, ids[i], tables_ahead[i % kAhead]);
    };
    for (size_t i = 0; ahead && i < std::min(kAhead, ids.size()); ++i) look_ahead(i);
    for (size_t i = 0; i < ids.size(); ++i) {
      std::vector<size_t> tables;
      if (!entries[i]) tables = ahead ? std::move(tables_ahead[i % kAhead]) : node_tables_for(snap, ids[i]);
      if (ahead && i + kAhead < ids.size()) look_ahead(i + kAhead);
      if (!entries[i]) {
        const auto live = VELK_TRY(live_by_labelled_ids(snap, ids[i], tables, &labelled));
        if (live) {
          out[i] = *live ? 1 : 0;
          continue;
        }
      }
      rest.push_back(i);
    }
    if (rest.size() < ids.size()) profile::record("storage::labelled_liveness_batches", 0);
    if (rest.empty()) return out;
  }
  std::vector<NodeId> rest_ids;
  if (!rest.empty() && rest.size() < ids.size()) {
    rest_ids.reserve(rest.size());
    for (size_t i : rest) rest_ids.push_back(ids[i]);
  }
  const std::span<const NodeId> asked = rest_ids.empty() ? ids : std::span<const NodeId>(rest_ids);
  LivenessMemo memo;
  std::vector<std::vector<size_t>> tables;
  warm_node_liveness(snap, asked, memo, true, &tables);
  for (size_t k = 0; k < asked.size(); ++k) {
    const size_t i = rest_ids.empty() ? k : rest[k];
    const NodeId& id = ids[i];
    std::optional<LabelCheck> held;
    if (const MemtableEntry* e = entries[i]) {
      bool yes = false;
      if (!e->is_tombstone()) yes = label.empty() || VELK_TRY(labels_only(snap, id, *e)).has_label(label);
      held = LabelCheck{e->lsn, yes};
    }
    VELK_TRY(merge_node_label_check(snap, id, label, held, &memo, tables.empty() ? nullptr : &tables[k]));
    out[i] = held && held->live_with_label ? 1 : 0;
  }
  return out;
}

StorageResult<std::optional<NodeVersion>> Snapshot::unread_node_version(const NodeId& id, bool labels) const {
  // Callers read liveness or labels: no table row's properties are decoded,
  // and tables read often answer from their liveness index.
  if (labels) return labels_version(*this, id, nullptr);
  std::optional<NodeVersion> held;
  if (const MemtableEntry* e = memtable_get_node(id)) {
    held = NodeVersion{e->lsn, std::nullopt};
    if (!e->is_tombstone()) held->node = StoredNode{id, {}, {}, e->lsn, 0};
  }
  {
    VELK_TRY(table_reads::merge_node_version(*this, id, held, nullptr, false));
  }
  return held;
}

StorageResult<bool> table_reads::node_is_live(const Snapshot& snap, const NodeId& id, LabelledIdsMemo* memo) {
  profile::TimedScope timed("Snapshot::node_is_live");
  std::optional<NodeVersion> held;
  if (const MemtableEntry* e = snap.memtable_get_node(id)) {
    held = NodeVersion{e->lsn, std::nullopt};
    if (!e->is_tombstone()) held->node = StoredNode{id, {}, {}, e->lsn, 0};
  } else if (const auto live = VELK_TRY(live_by_labelled_ids(snap, id, node_tables_for(snap, id), memo))) {
    return *live;
  }
  // Tables read often answer from their liveness index.
  VELK_TRY(merge_node_liveness(snap, id, held));
  return held && held->node;
}

StorageResult<bool> Snapshot::node_is_live(const NodeId& id) const { return table_reads::node_is_live(*this, id, nullptr); }

StorageResult<std::optional<StoredNode>> Snapshot::lookup_node_labels(const NodeId& id) const {
  profile::TimedScope timed("Snapshot::lookup_node_labels");
  return labels_answer(VELK_TRY(unread_node_version(id, true)));
}

StorageResult<std::vector<std::optional<StoredNode>>> Snapshot::batch_lookup_nodes(
    std::string_view label, std::span<const NodeId> ids, const runtime::QueryContext* ctx) const {
  profile::TimedScope timed("Snapshot::batch_lookup_nodes");
  std::vector<std::optional<StoredNode>> result(ids.size());
  if (ids.empty()) return result;
  // One id, the usual lookup by a unique value: a cache hit builds none of
  // the batch's bookkeeping.
  if (ids.size() == 1) {
    NodeCacheKey key = node_cache_key(label, ids[0]);
    if (auto hit = cached_node(key, "Snapshot::batch_lookup_nodes.l1_hit", "Snapshot::batch_lookup_nodes.l2_hit")) {
      result[0] = std::move(*hit);
      return result;
    }
    NodeVersionMap candidates;
    if (const MemtableEntry* e = memtable_get_node(ids[0])) {
      if (e->is_tombstone()) {
        record_if_newer(candidates, ids[0], NodeVersion{e->lsn, std::nullopt});
      } else {
        record_if_newer(candidates, ids[0], NodeVersion{e->lsn, VELK_TRY(decode_memtable_node(ids[0], *e))});
      }
    }
    VELK_TRY(table_reads::merge_node_versions(*this, ids, candidates, ctx));
    if (auto it = candidates.find(ids[0]); it != candidates.end()) result[0] = with_label(std::move(it->second.node), label);
    if (shared_node_cache_) shared_node_cache_->insert(key, result[0]);
    node_cache().insert(std::move(key), result[0]);
    return result;
  }

  // Distinct ids in first-seen order; `slot[p]` is the distinct index of
  // ids[p]. A few ids (the usual point read) are matched without a map.
  std::vector<NodeId> distinct;
  std::vector<size_t> slot(ids.size());
  constexpr size_t kLinearDedupe = 16;
  if (ids.size() <= kLinearDedupe) {
    for (size_t i = 0; i < ids.size(); ++i) {
      size_t d = 0;
      while (d < distinct.size() && distinct[d] != ids[i]) ++d;
      if (d == distinct.size()) distinct.push_back(ids[i]);
      slot[i] = d;
    }
  } else {
    std::unordered_map<NodeId, size_t> seen;
    for (size_t i = 0; i < ids.size(); ++i) {
      auto [it, fresh] = seen.try_emplace(ids[i], distinct.size());
      if (fresh) distinct.push_back(ids[i]);
      slot[i] = it->second;
    }
  }
  std::vector<std::vector<size_t>> positions(distinct.size());
  for (size_t i = 0; i < ids.size(); ++i) positions[slot[i]].push_back(i);
  auto fill_at = [&](size_t d, const std::optional<StoredNode>& node) {
    if (!node) return;
    for (size_t p : positions[d]) result[p] = *node;
  };

  std::vector<NodeCacheKey> keys;
  keys.reserve(distinct.size());
  for (const NodeId& id : distinct) keys.push_back(node_cache_key(label, id));
  std::vector<size_t> pending;  // indexes into distinct/keys
  // A snapshot's own cache that no read has built yet holds nothing.
  if (const NodeCache* own = node_cache_.built()) {
    auto l1 = own->get_many(keys);
    for (size_t i = 0; i < distinct.size(); ++i) {
      if (l1[i].hit) {
        profile::record("Snapshot::batch_lookup_nodes.l1_hit", 0);
        fill_at(i, l1[i].node);
      } else {
        pending.push_back(i);
      }
    }
  } else {
    node_cache().count_misses(distinct.size());
    for (size_t i = 0; i < distinct.size(); ++i) pending.push_back(i);
  }
  if (shared_node_cache_ && !pending.empty()) {
    std::vector<NodeCacheKey> l2_keys;
    for (size_t i : pending) l2_keys.push_back(keys[i]);
    auto l2 = shared_node_cache_->get_many(l2_keys);
    std::vector<size_t> still;
    for (size_t j = 0; j < pending.size(); ++j) {
      const size_t i = pending[j];
      if (l2[j].hit) {
        profile::record("Snapshot::batch_lookup_nodes.l2_hit", 0);
        fill_at(i, l2[j].node);
        node_cache().insert(keys[i], std::move(l2[j].node));
      } else {
        still.push_back(i);
      }
    }
    pending = std::move(still);
  }
  if (pending.empty()) return result;

  NodeVersionMap candidates;
  for (size_t i : pending) {
    const NodeId& id = distinct[i];
    if (const MemtableEntry* e = memtable_get_node(id)) {
      if (e->is_tombstone()) {
        record_if_newer(candidates, id, NodeVersion{e->lsn, std::nullopt});
      } else {
        record_if_newer(candidates, id, NodeVersion{e->lsn, VELK_TRY(decode_memtable_node(id, *e))});
      }
    }
  }
  std::vector<NodeId> remaining;
  remaining.reserve(pending.size());
  for (size_t i : pending) remaining.push_back(distinct[i]);
  std::sort(remaining.begin(), remaining.end());
  VELK_TRY(table_reads::merge_node_versions(*this, remaining, candidates, ctx));

  for (size_t i : pending) {
    const NodeId& id = distinct[i];
    std::optional<StoredNode> answer;
    if (auto it = candidates.find(id); it != candidates.end()) answer = with_label(std::move(it->second.node), label);
    fill_at(i, answer);
    if (shared_node_cache_) shared_node_cache_->insert(keys[i], answer);
    node_cache().insert(std::move(keys[i]), std::move(answer));
  }
  return result;
}

StorageResult<std::vector<std::optional<StoredNode>>> Snapshot::batch_read_nodes_uncached(
    std::string_view label, std::span<const NodeId> ids, const runtime::QueryContext* ctx) const {
  profile::TimedScope timed("Snapshot::batch_read_nodes_uncached");
  std::vector<std::optional<StoredNode>> result(ids.size());
  if (ids.empty()) return result;
  std::vector<NodeId> sorted(ids.begin(), ids.end());
  // A commit asks in key order: the sort would only confirm it.
  if (!std::is_sorted(sorted.begin(), sorted.end())) std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  // Each answer is moved out unless an id was asked for twice.
  const bool repeated = sorted.size() != ids.size();

  NodeVersionMap candidates;
  // In id order each probe walks on from the previous one's leaf.
  std::vector<const MemtableEntry*> entries;
  memtable_get_nodes(sorted, entries);
  for (size_t k = 0; k < sorted.size(); ++k) {
    const NodeId& id = sorted[k];
    if (const MemtableEntry* e = entries[k]) {
      if (e->is_tombstone()) {
        record_if_newer(candidates, id, NodeVersion{e->lsn, std::nullopt});
      } else {
        record_if_newer(candidates, id, NodeVersion{e->lsn, VELK_TRY(decode_memtable_node(id, *e))});
      }
    }
  }
  VELK_TRY(table_reads::merge_node_versions(*this, sorted, candidates, ctx));
  for (size_t i = 0; i < ids.size(); ++i) {
    auto it = candidates.find(ids[i]);
    if (it == candidates.end() || !it->second.node) continue;
    if (repeated) {
      result[i] = with_label(it->second.node, label);
    } else {
      result[i] = with_label(std::move(it->second.node), label);
    }
  }
  return result;
}

// Memtable entries walked between two looks at whether the query must stop.
constexpr uint64_t kEntriesPerStopCheck = 4096;
// Records one task of a parallel memtable scan parses, and tasks per thread
// in one window, so uneven records even out.
constexpr size_t kRecordsPerTask = 1024;
constexpr size_t kTasksPerThread = 4;
// On: scans take the plain road (see read_node_rows).
constexpr const char* kSimpleScanVar = "VELKDB_SIMPLE_SCAN";

StorageResult<std::vector<StoredNode>> Snapshot::read_node_rows(std::optional<std::string_view> label,
                                                                const std::optional<std::vector<std::string>>& names,
                                                                const std::vector<Predicate>& predicates,
                                                                const runtime::QueryContext* ctx) const {
  return read_node_rows_to(label, names, predicates, ctx, nullptr, true);
}

StorageResult<void> Snapshot::scan_label_windows(std::string_view label, const runtime::QueryContext* ctx,
                                                 const NodeWindowSink& sink) const {
  auto rest = VELK_TRY(read_node_rows_to(label, std::nullopt, {}, ctx, &sink, true));
  if (!rest.empty()) sink.each(std::move(rest));
  return {};
}

StorageResult<std::vector<StoredNode>> Snapshot::read_node_rows_to(std::optional<std::string_view> label,
                                                                   const std::optional<std::vector<std::string>>& names,
                                                                   const std::vector<Predicate>& predicates,
                                                                   const runtime::QueryContext* ctx,
                                                                   const NodeWindowSink* sink,
                                                                   bool ordered_road) const {
  // No node carries the empty label, so asking for it means any label.
  if (label && label->empty()) label.reset();
  // The plain road (serial parsing, one ordered map for every version), to
  // check the faster ones against.
  const bool simple = env::switch_on(kSimpleScanVar);
  std::optional<LabelSet> requested;
  if (names) requested.emplace(names->begin(), names->end());
  // What the tables decode: the requested names plus every tested property;
  // the tested ones are cut again before nodes are returned.
  std::optional<std::vector<std::string>> projection;
  if (requested) {
    LabelSet read = *requested;
    for (const Predicate& p : predicates) read.insert(p.property);
    projection.emplace(read.begin(), read.end());
  }

  const auto id_ordered = label_ssts_in_id_order();
  if (label && id_ordered) {
    auto routed = VELK_TRY(table_reads::label_index_nodes(*this, *id_ordered, *label, predicates, names, std::nullopt, ctx));
    if (routed) return std::move(*routed);
  }

  // A version without the label still hides older versions of its node, but
  // need not be decoded: its labels are read alone first.
  std::optional<uint32_t> label_id;
  if (label) label_id = label_dict().get(*label);
  auto lacks_label = [&](const MemtableEntry& e) {
    if (!label) return false;
    auto ids = NodeWriteRecord::peek_labels(*e.payload);
    return ids && (!label_id || std::find(ids->begin(), ids->end(), *label_id) == ids->end());
  };

  // A version without a node (a tombstone, or lacking the label) matters only
  // where it can hide an older version: in the staged map or in node tables.
  const bool absences_hide = staged_map_ || !label_sst_indices().empty();

  // Nodes decode with the projection: they need cutting only when it holds
  // tested properties beside the requested ones.
  const bool cut = requested && projection && projection->size() != requested->size();
  auto keep = [&](StoredNode& node) {
    if (label && !node.has_label(*label)) return false;
    if (!predicates::row_matches(node.properties, predicates)) return false;
    if (cut) node.properties = cut_to(node.properties, *requested);
    return true;
  };

  // The committed memtable alone: its walk is ascending and holds one
  // version per node, so nodes go straight out.
  if (!absences_hide) {
    std::vector<StoredNode> out;
    // Labelled nodes with properties to read: labels and properties come
    // from one pass over each record (a whole record when no projection).
    const bool one_pass = label && projection && !projection->empty();
    if (one_pass && !label_id) return out;
    const bool whole_pass = !simple && label && !projection && label_id;
    std::vector<std::pair<const NodeId*, const MemtableEntry*>> live;
    // A label's own records, where it holds few of the memtable's nodes.
    const auto candidates = label && !simple ? memtable_label_candidates(*this, *label, label_id) : std::nullopt;
    if (candidates) {
      live.reserve(candidates->size());
      for (const NodeId& id : *candidates) live.emplace_back(&id, &candidate_entry(*this, id));
    } else {
      auto it = memtable_iter();
      uint64_t walked = 0;
      while (auto item = it.next()) {
        if (++walked % kEntriesPerStopCheck == 0) VELK_TRY(check_stop(ctx));
        if (item->second.is_tombstone()) continue;
        live.emplace_back(&item->first.as_node().id, &item->second);
      }
    }
    auto decode = [&](const NodeId& id, const MemtableEntry& e) -> StorageResult<std::optional<StoredNode>> {
      std::optional<StoredNode> node;
      if (one_pass) {
        node = VELK_TRY(decode_memtable_node_of_label(*this, id, e, *label_id, *projection));
      } else if (whole_pass) {
        NodeWriteRecord rec;
        if (VELK_TRY(decode_memtable_record_of_label(e, *label_id, std::nullopt, rec))) {
          node = StoredNode{id, label_names_from_ids(rec.labels, label_dict()), std::move(rec.properties), e.lsn,
                            rec.schema_version};
        }
      } else if (!lacks_label(e)) {
        node = VELK_TRY(projection && projection->empty() ? labels_only(*this, id, e)
                        : projection                      ? decode_memtable_node(id, e, *projection)
                                                          : decode_memtable_node(id, e));
      }
      if (node && !keep(*node)) node.reset();
      return node;
    };
    // Parsing the records is the scan's cost: windows of records are parsed
    // on the pool and their nodes kept in walk order, the first failure in
    // walk order reporting, as in a serial read.
    runtime::Runtime& rt = runtime::Runtime::current_or_global();
    const size_t threads = simple || live.size() < 2 * kRecordsPerTask ? 1 : table_reads::scan_threads(rt);
    const size_t window = threads <= 1 ? live.size() : threads * kTasksPerThread * kRecordsPerTask;
    for (size_t first = 0; first < live.size(); first += window) {
      VELK_TRY(check_stop(ctx));
      const size_t end = std::min(live.size(), first + window);
      const size_t tasks = (end - first + kRecordsPerTask - 1) / kRecordsPerTask;
      std::vector<std::vector<StoredNode>> parts(tasks);
      std::vector<StorageResult<void>> results(tasks);
      auto run = [&](size_t t) {
        results[t] = [&]() -> StorageResult<void> {
          const size_t from = first + t * kRecordsPerTask;
          const size_t to = std::min(end, from + kRecordsPerTask);
          for (size_t i = from; i < to; ++i) {
            if (auto node = VELK_TRY(decode(*live[i].first, *live[i].second))) parts[t].push_back(std::move(*node));
          }
          return {};
        }();
        return true;
      };
      if (threads <= 1 || tasks <= 1) {
        for (size_t t = 0; t < tasks; ++t) run(t);
      } else {
        // A pool that is shutting down drops tasks unrun: those run here.
        const auto ran = runtime::fan_out(rt, tasks, threads, run);
        for (size_t t = 0; t < tasks; ++t) {
          if (!ran[t]) run(t);
        }
      }
      size_t kept = out.size();
      for (const auto& part : parts) kept += part.size();
      if (kept > out.capacity()) out.reserve(std::max(kept, 2 * out.capacity()));
      for (size_t t = 0; t < tasks; ++t) {
        VELK_TRY(std::move(results[t]));
        std::move(parts[t].begin(), parts[t].end(), std::back_inserter(out));
      }
    }
    return out;
  }

  NodeVersionMap merge;
  uint64_t walked = 0;
  auto take = [&](const NodeId& id, const MemtableEntry& e) -> StorageResult<void> {
    if (++walked % kEntriesPerStopCheck == 0) VELK_TRY(check_stop(ctx));
    NodeVersion v{e.lsn, std::nullopt};
    if (!e.is_tombstone() && !lacks_label(e)) {
      // No property asked for: the labels alone are read.
      if (projection && projection->empty()) {
        v.node = VELK_TRY(labels_only(*this, id, e));
      } else {
        v.node = VELK_TRY(projection ? decode_memtable_node(id, e, *projection) : decode_memtable_node(id, e));
      }
    }
    if (!v.node && !absences_hide) return {};
    // The committed walk is ascending, so most entries append at the end.
    if (merge.empty() || std::prev(merge.end())->first < id) {
      merge.emplace_hint(merge.end(), id, std::move(v));
    } else {
      record_if_newer(merge, id, std::move(v));
    }
    return {};
  };
  // Without node tables, a committed version lacking the label hides
  // nothing (staged versions are newer): the label's own records and every
  // staged one are all the merge needs.
  const auto candidates = label && !simple && label_sst_indices().empty()
                              ? memtable_label_candidates(*this, *label, label_id)
                              : std::nullopt;
  if (candidates) {
    for (const NodeId& id : *candidates) VELK_TRY(take(id, candidate_entry(*this, id)));
    if (staged_map_) {
      MemtableChainIter staged(staged_map_->tree(), nullptr, MemKey::node(kMinId), MemKey::node(kMaxId));
      while (auto item = staged.next()) VELK_TRY(take(item->first.as_node().id, item->second));
    }
  } else {
    auto it = memtable_iter();
    while (auto item = it.next()) VELK_TRY(take(item->first.as_node().id, item->second));
  }
  // Only where no other version of a node can exist may the tables skip
  // rows by the predicates.
  static const std::vector<Predicate> kNone;
  const std::vector<Predicate>& table_predicates = id_ordered ? predicates : kNone;
  // Tables whose key ranges ascend without overlap give their rows in id
  // order: they merge with the memtable's versions in one pass, no map.
  const auto tables = simple || !ordered_road ? std::nullopt : node_tables_in_id_order();
  if (tables) {
    // Nodes go out as their rows come, never beside the tables' decoded
    // rows; with a sink, a window at a time.
    std::vector<StoredNode> out;
    if (sink) {
      out.reserve(sink->rows);
    } else {
      uint64_t total = merge.size();
      for (size_t p : *tables) total = std::min<uint64_t>(total + manifest().ssts[p].row_count, uint64_t{1} << 24);
      out.reserve(static_cast<size_t>(total));
    }
    bool handed = false, stopped = false;
    // False once the sink has had enough.
    auto emit = [&](NodeVersion& v) {
      if (v.node && keep(*v.node)) out.push_back(std::move(*v.node));
      if (!sink || out.size() < sink->rows) return true;
      handed = true;
      if (!sink->each(std::exchange(out, {}))) {
        stopped = true;
        return false;
      }
      out.reserve(sink->rows);
      return true;
    };
    auto m = merge.begin();
    auto row = [&](const NodeId& id, NodeVersion& v) {
      for (; m != merge.end() && m->first < id; ++m) {
        if (!emit(m->second)) return false;
      }
      if (m != merge.end() && m->first == id) {
        // The memtable's version came first: the table's wins only when
        // strictly newer, as record_if_newer decides.
        NodeVersion& held = (m++)->second;
        return emit(held.lsn < v.lsn ? v : held);
      }
      return emit(v);
    };
    const bool ordered = VELK_TRY(table_reads::ordered_node_rows(*this, *tables, projection, table_predicates, ctx, row,
                                                                        sink != nullptr));
    if (stopped) return std::vector<StoredNode>();
    if (ordered) {
      for (; m != merge.end(); ++m) {
        if (!emit(m->second)) return std::vector<StoredNode>();
      }
      return out;
    }
    // Rows out of order part way: the memtable's versions went out with
    // them, so the map road starts over.
    if (handed) sink->restart();
    return read_node_rows_to(label, names, predicates, ctx, sink, false);
  }
  VELK_TRY(table_reads::merge_node_rows(*this, projection, table_predicates, merge, ctx));

  std::vector<StoredNode> out;
  out.reserve(merge.size());
  for (auto& [id, version] : merge) {
    if (version.node && keep(*version.node)) out.push_back(std::move(*version.node));
  }
  return out;
}

StorageResult<void> Snapshot::visit_node_properties(std::optional<std::string_view> label,
                                                    const std::optional<std::vector<std::string>>& names,
                                                    const std::vector<Predicate>& predicates,
                                                    const runtime::QueryContext* ctx,
                                                    const NodePropertiesVisitor& each) const {
  if (label && label->empty()) label.reset();
  // Tables alone, one version per node: their rows go straight out, with
  // no merge and no whole node built.
  if (names && !label_sst_indices().empty()) {
    const auto ordered = label_ssts_in_id_order();
    // A labelled read over tables without pages goes through the label
    // index instead.
    const bool paged = ordered && std::any_of(ordered->begin(), ordered->end(), [&](size_t p) {
      const auto& loc = manifest().ssts[p].node_locator;
      return loc && loc->property_pages;
    });
    if (ordered && (!label || paged)) {
      std::vector<std::string> projection = *names;
      for (const Predicate& p : predicates) projection.push_back(p.property);
      std::sort(projection.begin(), projection.end());
      projection.erase(std::unique(projection.begin(), projection.end()), projection.end());
      return table_reads::visit_ordered_node_rows(*this, *ordered, label, projection, names, predicates, ctx, each);
    }
  }
  // Versions to merge, or a label index to route through: the rows are read
  // whole first.
  if (staged_map_ || !label_sst_indices().empty() || (label && label_ssts_in_id_order())) {
    for (StoredNode& node : VELK_TRY(read_node_rows(label, names, predicates, ctx))) {
      if (!VELK_TRY(each(node.id, node.properties))) break;
    }
    return {};
  }

  // The committed memtable alone: one version per node, in id order.
  std::optional<uint32_t> label_id;
  if (label) {
    label_id = label_dict().get(*label);
    if (!label_id) return {};
  }
  std::optional<LabelSet> requested;
  std::optional<std::vector<std::string>> projection;
  if (names) {
    requested.emplace(names->begin(), names->end());
    LabelSet read = *requested;
    for (const Predicate& p : predicates) read.insert(p.property);
    projection.emplace(read.begin(), read.end());
  }
  const bool cut = projection && projection->size() != requested->size();
  // One record's storage serves every node.
  NodeWriteRecord rec;
  std::optional<std::span<const std::string>> only;
  if (projection) only = *projection;
  auto visit = [&](const NodeId& id, const MemtableEntry& e) -> StorageResult<bool> {
    if (projection && projection->empty()) {
      // Nothing to decode: the labels alone decide, as for labels_only.
      if (auto peeked = NodeWriteRecord::peek_labels(*e.payload)) {
        rec.labels = std::move(*peeked);
      } else if (auto read = NodeWriteRecord::read_json(*e.payload, std::nullopt, rec); !read) {
        // A record the peek cannot read is decoded, for its error.
        return std::unexpected(StorageError(read.error()));
      }
      if (label_id && std::find(rec.labels.begin(), rec.labels.end(), *label_id) == rec.labels.end()) return true;
      rec.properties.clear();
    } else if (label_id) {
      if (!VELK_TRY(decode_memtable_record_of_label(e, *label_id, only, rec))) return true;
    } else {
      if (auto read = NodeWriteRecord::read_json(*e.payload, only, rec); !read) {
        return std::unexpected(StorageError(read.error()));
      }
      count_decoded_memtable_node(rec.properties);
    }
    if (!predicates::row_matches(rec.properties, predicates)) return true;
    if (cut) rec.properties = cut_to(rec.properties, *requested);
    return each(id, rec.properties);
  };

  // Records lie where their writes put them, not in id order: entries are
  // taken from the walk a window ahead of the one decoded, each record's
  // string fetched on entry and its bytes half a window later.
  constexpr size_t kWindow = 16;
  std::pair<const NodeId*, const MemtableEntry*> ring[kWindow];
  size_t head = 0, held = 0;
  auto it = memtable_iter();
  // A label's own records, where it holds few of the memtable's nodes.
  const auto candidates = label && !env::switch_on(kSimpleScanVar) ? memtable_label_candidates(*this, *label, label_id)
                                                                   : std::nullopt;
  size_t next_candidate = 0;
  bool more = true;
  auto take = [&] {
    while (more && held < kWindow) {
      std::pair<const NodeId*, const MemtableEntry*> at;
      if (candidates) {
        if (next_candidate == candidates->size()) {
          more = false;
          break;
        }
        const NodeId& id = (*candidates)[next_candidate++];
        at = {&id, &candidate_entry(*this, id)};
      } else {
        auto item = it.next();
        if (!item) {
          more = false;
          break;
        }
        if (item->second.is_tombstone()) continue;
        at = {&item->first.as_node().id, &item->second};
      }
      __builtin_prefetch(at.second->payload.data());
      ring[(head + held++) % kWindow] = at;
    }
  };
  take();
  while (held > 0) {
    if (held > kWindow / 2) __builtin_prefetch(ring[(head + kWindow / 2) % kWindow].second->payload->data());
    const auto [id, entry] = ring[head];
    head = (head + 1) % kWindow;
    --held;
    if (!VELK_TRY(visit(*id, *entry))) return {};
    take();
  }
  return {};
}

StorageResult<std::vector<StoredNode>> Snapshot::scan_label_nodes(std::string_view label,
                                                                  const std::optional<std::vector<std::string>>& names,
                                                                  const std::vector<Predicate>& predicates,
                                                                  const runtime::QueryContext* ctx) const {
  return read_node_rows(label, names, predicates, ctx);
}

StorageResult<std::vector<StoredNode>> Snapshot::scan_all_nodes(const std::optional<std::vector<std::string>>& names,
                                                                const std::vector<Predicate>& predicates,
                                                                const runtime::QueryContext* ctx) const {
  return read_node_rows(std::nullopt, names, predicates, ctx);
}

StorageResult<std::vector<StoredNode>> Snapshot::scan_label(std::string_view label,
                                                            const runtime::QueryContext* ctx) const {
  return scan_label_nodes(label, std::nullopt, {}, ctx);
}

}  // namespace velk
