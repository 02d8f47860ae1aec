// Point and batched node lookups in the node tables of a snapshot: cached
// row groups first, then the bloom test, then the table read whole or by
// ranges, newest LSN winning across tables.

#include <algorithm>
#include <optional>
#include <vector>

#include "core/env.h"
#include "core/profile.h"
#include "storage/manifest/manifest.h"
#include "storage/snapshot/node_locator_reads.h"
#include "storage/snapshot/node_table_access.h"
#include "storage/snapshot/table_caches.h"
#include "storage/snapshot/table_seam.h"
#include "storage/sst/nodes/node_sst_candidates.h"
#include "storage/sst/nodes/node_sst_identity.h"
#include "storage/sst/nodes/node_sst_parquet.h"

namespace velk::table_reads {

uint64_t engine_group_key(int group) { return (uint64_t{1} << 62) | static_cast<uint32_t>(group); }

namespace {

// A read list of at least this many rows, hit by fewer than one id per 8
// rows, is filtered while reading rather than decoded whole and cached.
constexpr uint64_t kSelectiveRows = 8193;

std::optional<NodeVersion> version_of(NodeSstLookup found) {
  switch (found.kind) {
    case NodeSstLookup::Kind::Absent:
      return std::nullopt;
    case NodeSstLookup::Kind::Tombstone:
      return NodeVersion{found.lsn, std::nullopt};
    case NodeSstLookup::Kind::Live:
      return NodeVersion{found.lsn, std::move(found.node)};
  }
  return std::nullopt;
}

std::shared_ptr<const RecordBatches> cached_row_group(const Snapshot& snap, const std::string& path, int group) {
  if (snap.cache_set()) return snap.cache_set()->get_decoded_row_group<RecordBatches>(path, static_cast<uint64_t>(group));
  return snap.table_caches().row_groups.get(path, static_cast<uint64_t>(group));
}

void keep_row_group(const Snapshot& snap, const std::string& path, int group,
                    std::shared_ptr<const RecordBatches> batches) {
  if (snap.cache_set()) {
    snap.cache_set()->insert_decoded_row_group(path, static_cast<uint64_t>(group), std::move(batches),
                                               [&](const RecordBatches& b) { return row_group_charge(b, path); });
    return;
  }
  const uint64_t charge = row_group_charge(*batches, path);
  snap.table_caches().row_groups.insert(path, static_cast<uint64_t>(group), std::move(batches), charge);
}

// The first version of `id` in the decoded row groups of one table.
StorageResult<void> lookup_in_groups(const Snapshot& snap, const SstDescriptor& d, const LabelDef& label,
                                     const std::vector<std::shared_ptr<const RecordBatches>>& groups, const NodeId& id,
                                     std::optional<NodeVersion>& held, bool with_properties, bool engine_only = false) {
  for (const auto& batches : groups) {
    auto found = VELK_TRY(node_sst::decode_node_rows(*batches, label.properties, id, snap.label_dict(), d.scope,
                                                     with_properties, engine_only));
    if (auto v = version_of(std::move(found))) {
      record_if_newer(held, std::move(*v));
      break;
    }
  }
  return {};
}

// The table answered from cached metadata and cached row groups alone;
// false when any candidate group is not cached.
StorageResult<bool> lookup_cached(const Snapshot& snap, const SstDescriptor& d, const std::string& path,
                                  const NodeId& id, std::optional<NodeVersion>& held, bool with_properties) {
  FileMetadataPtr md = cached_sst_metadata(snap, path);
  if (!md) return false;
  const auto groups = VELK_TRY(node_sst::candidate_row_groups(md, std::span<const NodeId>(&id, 1)));
  std::vector<std::shared_ptr<const RecordBatches>> cached;
  for (int g : groups) {
    auto hit = cached_row_group(snap, path, g);
    if (!hit) return false;
    cached.push_back(std::move(hit));
  }
  VELK_TRY(lookup_in_groups(snap, d, snap.label_property_defs(d.scope), cached, id, held, with_properties));
  return true;
}

// VELKDB_WHOLE_GROUP_LABELS=1 sends lookups without properties through
// whole row groups too (the road the engine-column road is tested against).
bool engine_groups_off() { return env::switch_on("VELKDB_WHOLE_GROUP_LABELS"); }

// A lookup without properties through the engine columns of its row groups
// alone, kept for the next such lookup: a fraction of what decoding and
// keeping every column of the groups holds (labels are all a one-start
// expansion asks of its start until the table's liveness index exists).
// False leaves the table to the whole-group road: no cache set, or a table
// that lacks a column that road requires (it reports the damage).
StorageResult<bool> lookup_engine_groups(const Snapshot& snap, const SstDescriptor& d, const std::string& path,
                                         const LabelDef& label, const NodeId& id, std::optional<NodeVersion>& held,
                                         const runtime::QueryContext* ctx) {
  const std::optional<CacheSet>& cache = snap.cache_set();
  if (!cache) return false;
  std::vector<std::shared_ptr<const RecordBatches>> groups;
  FileMetadataPtr md = cached_sst_metadata(snap, path);
  std::vector<int> wanted;
  if (md) {
    wanted = VELK_TRY(node_sst::candidate_row_groups(md, std::span<const NodeId>(&id, 1)));
    for (int g : wanted) {
      auto hit = cache->get_table_derived<RecordBatches>(path, engine_group_key(g));
      if (!hit) break;
      groups.push_back(std::move(hit));
    }
  }
  if (!md || groups.size() != wanted.size()) {
    groups.clear();
    std::optional<NodeSst> sst;
    std::unique_ptr<RangedNodeTable> ranged;
    if (auto whole = VELK_TRY(whole_table_bytes(snap, d, path, ctx))) {
      sst.emplace(VELK_TRY(at_table(NodeSst::open_checked(label, *whole), path)));
      if (!md) {
        md = VELK_TRY(at_table(node_sst::load_metadata(*whole), path));
        VELK_TRY(node_sst::check_table_identity(d, *md, path));
      }
      if (!VELK_TRY(at_table(node_sst::holds_lookup_columns(*sst, md, label.properties), path))) return false;
    } else {
      ranged = VELK_TRY(at_table(RangedNodeTable::open(snap, d, path, label, md), path));
      md = ranged->metadata();
      if (!VELK_TRY(at_table(ranged->holds_lookup_columns(label.properties), path))) return false;
    }
    offer_sst_metadata(snap, path, md);
    wanted = VELK_TRY(node_sst::candidate_row_groups(md, std::span<const NodeId>(&id, 1)));
    for (int g : wanted) {
      auto batches = sst ? node_sst::read_engine_columns(*sst, md, g) : ranged->read_engine_columns(g);
      auto shared = std::make_shared<const RecordBatches>(VELK_TRY(at_table(std::move(batches), path)));
      cache->insert_table_derived(path, engine_group_key(g), shared, row_group_charge(*shared, path));
      groups.push_back(std::move(shared));
    }
  }
  VELK_TRY(lookup_in_groups(snap, d, label, groups, id, held, false, true));
  return true;
}

// VELKDB_POINT_LABELS_FROM_GROUPS=1 sends lone label and liveness reads
// through the row groups (the road the record pages are tested against).
bool point_records_off() { return env::switch_on("VELKDB_POINT_LABELS_FROM_GROUPS"); }

// Whether the engine columns of every group that may hold `id` are kept:
// such a read costs less than a page lookup.
StorageResult<bool> point_engine_groups_kept(const Snapshot& snap, const std::string& path, const NodeId& id) {
  FileMetadataPtr md = cached_sst_metadata(snap, path);
  if (!md) return false;
  for (int g : VELK_TRY(node_sst::candidate_row_groups(md, std::span<const NodeId>(&id, 1)))) {
    if (!snap.cache_set()->get_table_derived<RecordBatches>(path, engine_group_key(g))) return false;
  }
  return true;
}

StorageResult<void> batch_row_group_rows(const Snapshot& snap, const SstDescriptor& d, const std::string& path,
                                         const FileMetadataPtr& md, const LabelDef& label,
                                         std::span<const NodeId> remaining, const NodeIdHashSet& pending,
                                         NodeVersionMap& candidates, const runtime::QueryContext* ctx) {
  const auto groups = VELK_TRY(node_sst::candidate_row_groups(md, remaining));
  std::vector<std::shared_ptr<const RecordBatches>> reuse;
  std::vector<int> read;
  for (int g : groups) {
    if (auto hit = cached_row_group(snap, path, g)) {
      reuse.push_back(std::move(hit));
    } else {
      read.push_back(g);
    }
  }
  RecordBatches selective;
  if (!read.empty()) {
    uint64_t rows = 0;
    for (int g : read) {
      const uint64_t n = static_cast<uint64_t>(md->RowGroup(g)->num_rows());
      rows = rows > UINT64_MAX - n ? UINT64_MAX : rows + n;
    }
    const bool sparse = rows >= kSelectiveRows && remaining.size() <= (rows - 1) / 8;
    // Row groups that do not decode are the table's damage, named as a
    // scan of the table names it.
    auto whole = VELK_TRY(whole_table_bytes(snap, d, path, ctx));
    std::unique_ptr<RangedNodeTable> ranged;
    std::optional<NodeSst> sst;
    if (whole) {
      sst.emplace(VELK_TRY(at_table(NodeSst::open_checked(label, *whole), path)));
    } else {
      ranged = VELK_TRY(at_table(RangedNodeTable::open(snap, d, path, label, md), path));
    }
    if (sparse) {
      if (sst) {
        selective = VELK_TRY(
            at_table(node_sst::read_sparse_rows(*sst, md, read, std::make_shared<const NodeIdHashSet>(pending)), path));
      } else {
        // Rows of other ids are dropped when the batches are decoded.
        selective = VELK_TRY(at_table(ranged->read_row_groups(read), path));
      }
      if (snap.cache_set()) {
        uint64_t returned = 0;
        for (const auto& b : selective) returned += static_cast<uint64_t>(b->num_rows());
        CacheStats& stats = snap.cache_set()->counters();
        stats.add(CacheStats::selective_row_reads);
        stats.add(CacheStats::rows_read_selectively, returned);
      }
    } else {
      std::vector<RowGroupBatches> split;
      if (sst) {
        split = VELK_TRY(at_table(node_sst::read_row_groups(*sst, md, read), path));
      } else {
        auto rows = VELK_TRY(at_table(ranged->read_row_groups(read), path));
        split = VELK_TRY(node_sst::split_rows_by_row_group(*md, read, std::move(rows)));
      }
      for (RowGroupBatches& g : split) {
        auto shared = std::make_shared<const RecordBatches>(std::move(g.batches));
        keep_row_group(snap, path, g.row_group, shared);
        reuse.push_back(std::move(shared));
      }
    }
  }
  BatchLookupMap found;
  // The node's own label stands in for rows whose label ids are unknown.
  VELK_TRY(at_table(
      node_sst::decode_batch_for_lookup(selective, label.properties, snap.label_dict(), d.scope, pending, found), path));
  for (const auto& batches : reuse) {
    VELK_TRY(at_table(
        node_sst::decode_batch_for_lookup(*batches, label.properties, snap.label_dict(), d.scope, pending, found), path));
  }
  merge_found(std::move(found), candidates);
  return {};
}

bool holds_any(const SstDescriptor& d, std::span<const NodeId> sorted) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), d.min_key,
                             [](const NodeId& id, const SstKey& key) { return id.bytes() < key; });
  return it != sorted.end() && it->bytes() <= d.max_key;
}

bool locator_counts_rows(const SstDescriptor& d) {
  return d.node_locator && d.node_locator->entry_count == d.row_count;
}

}  // namespace

std::vector<size_t> node_tables_for(const Snapshot& snap, const NodeId& id) {
  if (snap.manifest_state().sst_index) return lookup_entry_list(*snap.manifest_state().sst_index, id);
  return tables_holding_key(snap.manifest(), SstKind::Nodes, std::nullopt, id);
}

void merge_found(BatchLookupMap found, NodeVersionMap& candidates) {
  for (auto& [id, entry] : found) {
    record_if_newer(candidates, id,
                    NodeVersion{entry.lsn, entry.live ? std::optional<StoredNode>(std::move(entry.node)) : std::nullopt});
  }
}

StorageResult<void> merge_node_version(const Snapshot& snap, const NodeId& id, std::optional<NodeVersion>& held,
                                       const runtime::QueryContext* ctx, bool with_properties) {
  const auto& ssts = snap.manifest().ssts;
  for (size_t p : node_tables_for(snap, id)) {
    VELK_TRY(merge_table_node_version(snap, ssts[p], id, held, ctx, with_properties));
  }
  return {};
}

StorageResult<void> merge_table_node_version(const Snapshot& snap, const SstDescriptor& d, const NodeId& id,
                                             std::optional<NodeVersion>& held, const runtime::QueryContext* ctx,
                                             bool with_properties) {
  const std::span<const uint8_t, 16> key(id.bytes().data(), 16);
  const std::string path = snap.object_path(d.path);
  if (VELK_TRY(lookup_cached(snap, d, path, id, held, with_properties))) return {};
  if (!VELK_TRY(snap.bloom_may_contain(d, key))) return {};
  const LabelDef label = snap.label_property_defs(d.scope);
  if (!with_properties && !engine_groups_off() &&
      VELK_TRY(lookup_engine_groups(snap, d, path, label, id, held, ctx))) {
    return {};
  }
  // The groups read are decoded once and kept, so that the next lookup in
  // this table is answered from the cache rather than decoded again.
  std::vector<RowGroupBatches> split;
  if (auto whole = VELK_TRY(whole_table_bytes(snap, d, path, ctx))) {
    NodeSst sst = VELK_TRY(at_table(NodeSst::open_checked(label, *whole), path));
    FileMetadataPtr md = cached_sst_metadata(snap, path);
    if (!md) {
      md = VELK_TRY(at_table(node_sst::load_metadata(*whole), path));
      VELK_TRY(node_sst::check_table_identity(d, *md, path));
      offer_sst_metadata(snap, path, md);
    }
    const auto groups = VELK_TRY(node_sst::candidate_row_groups(md, std::span<const NodeId>(&id, 1)));
    if (!groups.empty()) split = VELK_TRY(at_table(node_sst::read_row_groups(sst, md, groups), path));
  } else {
    auto table = VELK_TRY(at_table(RangedNodeTable::open(snap, d, path, label, cached_sst_metadata(snap, path)), path));
    const FileMetadataPtr md = table->metadata();
    const auto groups = VELK_TRY(node_sst::candidate_row_groups(md, std::span<const NodeId>(&id, 1)));
    if (!groups.empty()) {
      auto rows = VELK_TRY(at_table(table->read_row_groups(groups), path));
      split = VELK_TRY(node_sst::split_rows_by_row_group(*md, groups, std::move(rows)));
    }
    offer_sst_metadata(snap, path, md);
  }
  std::vector<std::shared_ptr<const RecordBatches>> decoded;
  for (RowGroupBatches& g : split) {
    auto shared = std::make_shared<const RecordBatches>(std::move(g.batches));
    keep_row_group(snap, path, g.row_group, shared);
    decoded.push_back(std::move(shared));
  }
  VELK_TRY(lookup_in_groups(snap, d, label, decoded, id, held, with_properties));
  return {};
}

StorageResult<void> merge_table_node_point(const Snapshot& snap, const SstDescriptor& d, const NodeId& id,
                                           std::optional<NodeVersion>& held) {
  const bool paged = snap.cache_set() && d.kind == SstKind::Nodes && locator_counts_rows(d) &&
                     d.node_locator->path.ends_with(".nloc2") && !engine_groups_off() && !point_records_off();
  if (!paged) return merge_table_node_version(snap, d, id, held, nullptr, false);
  const std::string path = snap.object_path(d.path);
  if (VELK_TRY(lookup_cached(snap, d, path, id, held, false))) return {};
  if (!VELK_TRY(snap.bloom_may_contain(d, std::span<const uint8_t, 16>(id.bytes().data(), 16)))) return {};
  if (!VELK_TRY(point_engine_groups_kept(snap, path, id))) {
    // A locator that cannot be trusted leaves the read to the row groups.
    if (auto versions = VELK_TRY(batch_exact_records(snap, d, std::span<const NodeId>(&id, 1), nullptr))) {
      profile::record("storage::node_record_point_reads", 0);
      for (auto& [at, v] : *versions) {
        if (at != id) continue;
        if (v.node) v.node->properties = PropertyMap{};
        record_if_newer(held, std::move(v));
      }
      return {};
    }
  }
  return merge_table_node_version(snap, d, id, held, nullptr, false);
}

StorageResult<void> merge_node_versions(const Snapshot& snap, std::span<const NodeId> sorted_ids,
                                        NodeVersionMap& candidates, const runtime::QueryContext* ctx) {
  if (sorted_ids.empty()) return {};
  const std::vector<size_t> tables = snap.label_sst_indices();
  if (tables.empty()) return {};
  const auto& ssts = snap.manifest().ssts;
  // Built for the first table read by row groups, the one path that needs it.
  std::optional<NodeIdHashSet> pending;
  for (size_t p : tables) {
    const SstDescriptor& d = ssts[p];
    if (!holds_any(d, sorted_ids)) continue;
    // Through the locator sidecar when it covers every row; the row groups
    // whenever it cannot be trusted.
    const bool located = d.kind == SstKind::Nodes && locator_counts_rows(d);
    if (located && d.node_locator->path.ends_with(".nloc2")) {
      if (auto versions = VELK_TRY(batch_exact_records(snap, d, sorted_ids, ctx))) {
        for (auto& [id, v] : *versions) record_if_newer(candidates, id, std::move(v));
        continue;
      }
    }
    const std::string path = snap.object_path(d.path);
    const LabelDef label = snap.label_property_defs(d.scope);
    const FileMetadataPtr md = VELK_TRY(at_table(table_metadata(snap, d, path, ctx), path));
    if (located && VELK_TRY(batch_locator_rows(snap, d, path, md, label, sorted_ids, candidates, ctx))) continue;
    if (!pending) pending.emplace(sorted_ids.begin(), sorted_ids.end());
    VELK_TRY(batch_row_group_rows(snap, d, path, md, label, sorted_ids, *pending, candidates, ctx));
  }
  return {};
}

StorageResult<bool> merge_node_record_versions(const Snapshot& snap, std::span<const NodeId> sorted_ids,
                                               std::vector<std::optional<NodeRecordVersion>>& newest,
                                               const runtime::QueryContext* ctx) {
  if (sorted_ids.empty()) return true;
  const auto& ssts = snap.manifest().ssts;
  for (size_t p : snap.label_sst_indices()) {
    const SstDescriptor& d = ssts[p];
    if (!holds_any(d, sorted_ids)) continue;
    if (d.kind != SstKind::Nodes || !locator_counts_rows(d) || !d.node_locator->path.ends_with(".nloc2")) return false;
    auto records = VELK_TRY(batch_exact_payloads(snap, d, sorted_ids, ctx));
    if (!records) return false;
    // Both ascend: one forward walk finds every record's slot.
    auto at = sorted_ids.begin();
    for (auto& [id, rec] : *records) {
      while (at != sorted_ids.end() && *at < id) ++at;
      if (at == sorted_ids.end() || *at != id) continue;
      auto& held = newest[static_cast<size_t>(at - sorted_ids.begin())];
      // Ties keep the version met first, as the decoding merge does.
      if (!held || held->lsn < rec.lsn) held = NodeRecordVersion{rec.lsn, std::move(rec.payload)};
    }
  }
  return true;
}

}  // namespace velk::table_reads
