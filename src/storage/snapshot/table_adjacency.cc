// The graph of the node and edge tables merged with the committed memtable,
// as one dense adjacency: read by streaming every table once instead of a
// point read per node and edge, for expansions that reach most nodes.

#include <chrono>
#include <map>
#include <mutex>

#include "core/profile.h"
#include "storage/cache_base/env_budget.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/memtable/memtable_adjacency.h"
#include "storage/record/write_record.h"
#include "storage/snapshot/snapshot.h"
#include "storage/snapshot/table_seam.h"
#include "storage/sst/nodes/node_sst_ids.h"

namespace velk {

namespace {

// Below this many seeks a snapshot never builds the adjacency.
constexpr uint64_t kMinAdjacencySeeks = 64;
// A build costs about one pass over the tables' rows; seeks cost a read of
// one node's tables each.
constexpr uint64_t kEntriesPerSeek = 8;
// What a build holds at its peak, per stored node row and edge row
// (gathered versions, sorting, the arrays).
constexpr uint64_t kBuildBytesPerNode = 96;
constexpr uint64_t kBuildBytesPerEdge = 160;
constexpr const char* kBudgetVar = "VELKDB_TABLE_ADJACENCY_MAX_MIB";
constexpr uint64_t kDefaultBudgetMib = 4096;

// The adjacencies built last, kept while their manifest version lives (the
// session's current one or a snapshot's) so that the next query over the
// same versions finds it; at most kKept of them, within the byte budget.
struct Built {
  std::weak_ptr<const ResolvedManifest> state;
  std::shared_ptr<const MemtableAdjacency> adjacency;
};
constexpr size_t kKept = 2;

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::vector<Built>& registry() {
  static std::vector<Built> built;
  return built;
}
// One build at a time: concurrent readers of one version build it once,
// and builds of different versions do not hold two peaks at once.
std::timed_mutex& build_mutex() {
  static std::timed_mutex m;
  return m;
}

// How often a query waiting for another's build looks at its own deadline
// and cancellation.
constexpr auto kWaitSlice = std::chrono::milliseconds(5);
// Memtable entries and table rows between two looks at the query.
constexpr size_t kRowsPerStopCheck = 4096;

bool is_stop(const StorageError& e) {
  return e.kind() == StorageError::Kind::Timeout || e.is_object_store(ObjectStoreError::Kind::Cancelled);
}

// The build turn, waited for no longer than the query may run.
StorageResult<std::unique_lock<std::timed_mutex>> take_build_turn(const Snapshot& snap,
                                                                   const runtime::QueryContext* ctx) {
  std::unique_lock lock(build_mutex(), std::defer_lock);
  if (!ctx) {
    lock.lock();
    return lock;
  }
  while (true) {
    VELK_TRY(snap.check_stop(ctx));
    auto until = std::chrono::steady_clock::now() + kWaitSlice;
    if (ctx->deadline && *ctx->deadline < until) until = *ctx->deadline;
    if (lock.try_lock_until(until)) return lock;
  }
}

uint64_t budget_bytes() { return cache_config::env_budget_mib(kBudgetVar, kDefaultBudgetMib); }

std::shared_ptr<const MemtableAdjacency> already_built(const std::shared_ptr<const ResolvedManifest>& state,
                                                       const MemtableMap::Tree& tree) {
  std::lock_guard lock(registry_mutex());
  auto& built = registry();
  std::erase_if(built, [](const Built& b) { return b.state.expired(); });
  for (const Built& b : built) {
    if (b.state.lock() == state && b.adjacency->built_from(tree)) return b.adjacency;
  }
  return nullptr;
}

void remember_built(const std::shared_ptr<const ResolvedManifest>& state,
                    const std::shared_ptr<const MemtableAdjacency>& adjacency) {
  std::lock_guard lock(registry_mutex());
  auto& built = registry();
  std::erase_if(built, [](const Built& b) { return b.state.expired(); });
  built.push_back(Built{state, adjacency});
  uint64_t bytes = 0;
  for (const Built& b : built) bytes += b.adjacency->bytes();
  const uint64_t budget = budget_bytes();
  // Oldest first; the snapshots holding one keep it until they end.
  while (!built.empty() && (built.size() > kKept || bytes > budget)) {
    bytes -= built.front().adjacency->bytes();
    built.erase(built.begin());
  }
}

struct Sizes {
  uint64_t node_rows = 0;
  uint64_t edge_rows = 0;
  bool tables = false;
};

Sizes table_sizes(const Snapshot& snap) {
  Sizes s;
  for (const SstDescriptor& d : snap.manifest().ssts) {
    if (d.kind == SstKind::Nodes) {
      s.node_rows += d.row_count;
      s.tables = true;
    } else if (d.kind == SstKind::EdgesFwd) {
      s.edge_rows += d.row_count;
      s.tables = true;
    }
  }
  return s;
}

// Label ids as a label scan reads them: the stored ids the dictionary
// names, else the table's own label. None when that label is not in the
// dictionary either: the dense arrays could not name it.
bool append_labels(const Snapshot& snap, std::span<const uint32_t> stored, std::string_view scope,
                   std::vector<uint32_t>& pool) {
  const size_t before = pool.size();
  for (uint32_t id : stored) {
    if (snap.label_dict().name(id)) pool.push_back(id);
  }
  if (pool.size() > before || scope.empty()) return true;
  const auto id = snap.label_dict().get(scope);
  if (!id) return false;
  pool.push_back(*id);
  return true;
}

// Every version of every node and edge, memtable first. None when a
// memtable record's labels cannot be peeked at or a table's label is not
// named: the per-node reads then take over. Stops with the query (see
// check_stop) between tables and every few thousand rows.
StorageResult<std::optional<MemtableAdjacency::Versions>> gather(const Snapshot& snap,
                                                                 const runtime::QueryContext* ctx) {
  using Versions = MemtableAdjacency::Versions;
  Versions v;
  std::map<std::string, size_t, std::less<>> type_at;
  auto type_index = [&](std::string_view type) {
    auto it = type_at.find(type);
    if (it != type_at.end()) return it->second;
    v.types.emplace_back(type);
    v.edges.emplace_back();
    return type_at.emplace(std::string(type), v.types.size() - 1).first->second;
  };

  const MemtableMap::Tree& tree = snap.memtable_map().tree();
  size_t walked = 0;
  for (auto it = tree.begin(); it != tree.end(); ++it) {
    if (++walked % kRowsPerStopCheck == 0) VELK_TRY(snap.check_stop(ctx));
    const MemtableEntry& entry = it.value();
    if (const auto* n = it.key().if_node()) {
      Versions::Node node{n->id, entry.lsn, 0, !entry.is_tombstone(), static_cast<uint32_t>(v.label_pool.size()), 0};
      if (node.live) {
        const auto labels = NodeWriteRecord::peek_labels(*entry.payload);
        if (!labels) return std::optional<Versions>();
        v.label_pool.insert(v.label_pool.end(), labels->begin(), labels->end());
        node.label_count = static_cast<uint32_t>(labels->size());
      }
      v.nodes.push_back(node);
      continue;
    }
    const auto& e = it.key().as_edge();
    v.edges[type_index(e.edge_type)].push_back(Versions::Edge{e.src, e.dst, entry.lsn, 0, !entry.is_tombstone()});
  }

  const auto& ssts = snap.manifest().ssts;
  uint32_t source = 1;
  for (size_t position : snap.label_sst_indices()) {
    const SstDescriptor& d = ssts[position];
    VELK_TRY(snap.check_stop(ctx));
    const Bytes bytes = VELK_TRY(snap.get_object_within_deadline(d, ctx));
    auto rows = VELK_TRY(node_sst::read_id_versions(snap.label_property_defs(d.scope), bytes, ctx, true));
    for (const auto& row : rows) {
      Versions::Node node{row.id, row.lsn, source, row.live, static_cast<uint32_t>(v.label_pool.size()), 0};
      if (row.live) {
        if (!append_labels(snap, row.labels, d.scope, v.label_pool)) return std::optional<Versions>();
        node.label_count = static_cast<uint32_t>(v.label_pool.size() - node.label_at);
      }
      v.nodes.push_back(node);
    }
    ++source;
  }

  std::vector<std::string> table_types;
  for (const SstDescriptor& d : ssts) {
    if (d.kind == SstKind::EdgesFwd) table_types.push_back(d.scope);
  }
  std::sort(table_types.begin(), table_types.end());
  table_types.erase(std::unique(table_types.begin(), table_types.end()), table_types.end());
  for (const std::string& type : table_types) {
    auto& edges = v.edges[type_index(type)];
    const auto positions = table_reads::indexed_tables(snap, SstKind::EdgesFwd, type);
    uint64_t rows = 0;
    for (size_t p : positions) rows += ssts[p].row_count;
    edges.reserve(edges.size() + rows);
    // Ranks in the order the point reads visit the tables. One table at a
    // time, so that a stopped query is seen between tables.
    for (const size_t p : positions) {
      VELK_TRY(snap.check_stop(ctx));
      const uint32_t rank = source++;
      VELK_TRY(table_reads::for_each_edge_row(
          snap, std::span<const size_t>(&p, 1), ctx,
          [&](size_t, const NodeId& src, const NodeId& dst, uint64_t lsn, bool live) {
            edges.push_back(Versions::Edge{src, dst, lsn, rank, live});
          }));
    }
  }
  VELK_TRY(snap.check_stop(ctx));
  return std::optional<Versions>(std::move(v));
}

}  // namespace

StorageResult<std::shared_ptr<const MemtableAdjacency>> Snapshot::table_adjacency(
    uint64_t planned, const runtime::QueryContext* ctx) const {
  using Held = std::shared_ptr<const MemtableAdjacency>;
  if (staged_map_ && !staged_map_->empty()) return Held();
  MemtableAdjacencyUse* use = &table_adjacency_use();
  if (!use || use->refused.load(std::memory_order_relaxed)) return Held();
  if (use->ready.load(std::memory_order_acquire)) {
    std::lock_guard lock(use->mu);
    return use->held;
  }
  const Sizes sizes = table_sizes(*this);
  if (!sizes.tables) return Held();
  const uint64_t before = use->seeks.fetch_add(planned, std::memory_order_relaxed);
  const uint64_t seeks = before + planned;
  // Like the memtable's rule, counted in entries: the build reads every
  // node row and every edge row once.
  const uint64_t entries = sizes.node_rows + sizes.edge_rows + memtable_map_.entry_count();
  Held adjacency = already_built(state_, memtable_map_.tree());
  if (!adjacency) {
    if (seeks < kMinAdjacencySeeks || seeks * kEntriesPerSeek < entries) return Held();
    const uint64_t need = (sizes.node_rows + memtable_map_.entry_count()) * kBuildBytesPerNode +
                          (sizes.edge_rows + memtable_map_.entry_count()) * kBuildBytesPerEdge;
    if (need > budget_bytes()) {
      use->refused = true;
      return Held();
    }
    auto build_lock = VELK_TRY(take_build_turn(*this, ctx));
    adjacency = already_built(state_, memtable_map_.tree());
    if (!adjacency) {
      profile::TimedScope timed("Snapshot::table_adjacency.build");
      auto versions = gather(*this, ctx);
      // A stopped query keeps nothing and leaves the next one free to build.
      if (!versions && is_stop(versions.error())) return std::unexpected(std::move(versions).error());
      if (!versions || !*versions) {
        // Unreadable here: the per-node reads report what is wrong.
        use->refused = true;
        return Held();
      }
      adjacency = MemtableAdjacency::merge(std::move(**versions), memtable_map_.tree(),
                                           [&] { return ctx && ctx->should_stop(); });
      if (!adjacency) {
        auto stop = check_stop(ctx);
        VELK_ASSERT(!stop, "the adjacency merge stopped for a query that goes on");
        return std::unexpected(std::move(stop).error());
      }
      remember_built(state_, adjacency);
    }
  }
  std::lock_guard lock(use->mu);
  if (!use->held) {
    use->held = std::move(adjacency);
    use->ready.store(use->held.get(), std::memory_order_release);
  }
  return use->held;
}

KeptTableAdjacencies kept_table_adjacencies() {
  std::lock_guard lock(registry_mutex());
  auto& built = registry();
  // A version that has ended is never asked for again: let it go now.
  std::erase_if(built, [](const Built& b) { return b.state.expired(); });
  KeptTableAdjacencies kept;
  for (const Built& b : built) {
    ++kept.count;
    kept.bytes += b.adjacency->bytes();
  }
  return kept;
}

void Snapshot::use_table_adjacency_for_test(bool on) const {
  table_adjacency_use().refused = !on;
  if (on) (void)table_adjacency(uint64_t{1} << 40);
}

}  // namespace velk
