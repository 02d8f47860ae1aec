#include "storage/lsm/edge_compaction.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <queue>
#include <utility>

#include "core/runtime/runtime.h"
#include "storage/lsm/budget_hold.h"
#include "storage/lsm/compaction_bloom.h"
#include "storage/lsm/compaction_fetch.h"
#include "storage/lsm/edge_merge_cursor.h"
#include "storage/lsm/flush_edge_tables.h"
#include "storage/sst/edges/edge_table_identity.h"
#include "storage/sst/edges/paged_edge_reader.h"
#include "storage/lsm_base/flush_upload.h"
#include "storage/store/paths.h"

namespace velk {

namespace {

// One input's current edge in the merge queue.
struct HeapEntry {
  EdgeKey key{};
  EdgeKey partner{};
  uint64_t lsn = 0;
  size_t input = 0;
};

// True when `a` comes out after `b`: the smallest key, then the smallest
// partner, then the largest LSN, then the earliest input comes out first.
struct ComesLater {
  bool operator()(const HeapEntry& a, const HeapEntry& b) const {
    if (a.key != b.key) return a.key > b.key;
    if (a.partner != b.partner) return a.partner > b.partner;
    if (a.lsn != b.lsn) return a.lsn < b.lsn;
    return a.input > b.input;
  }
};

StorageResult<void> push_current(std::priority_queue<HeapEntry, std::vector<HeapEntry>, ComesLater>& heap,
                                 const EdgeMergeCursor& cursor, size_t input) {
  if (!cursor.has_current()) return {};
  heap.push(HeapEntry{cursor.current_key(), cursor.current_partner(), VELK_TRY(cursor.current_lsn()), input});
  return {};
}

runtime::Runtime& pick_runtime(runtime::Runtime* rt) {
  if (rt) return *rt;
  if (runtime::Runtime* current = runtime::Runtime::current()) return *current;
  return runtime::Runtime::global();
}

// The schema versions the merged table can hold: the span of the inputs
// that hold live edges (0 and 0 when none does).
void schema_span(SstDescriptor& d, const CompactionPick& pick) {
  bool any = false;
  for (const SstDescriptor* in : pick.inputs) {
    const auto* stats = std::get_if<kind_stats::EdgesStats>(&in->kind_specific.value);
    if (stats && stats->tombstone_count >= in->row_count) continue;
    d.schema_version_min = any ? std::min(d.schema_version_min, in->schema_version_min) : in->schema_version_min;
    d.schema_version_max = any ? std::max(d.schema_version_max, in->schema_version_max) : in->schema_version_max;
    any = true;
  }
}

}  // namespace

StorageResult<EdgeSstOutput> merge_edge_tables(const EdgeMergeInput& input) {
  std::vector<std::string> names;
  if (input.declared) {
    for (const PropertyDef& p : input.declared->properties) names.push_back(p.name);
  }
  std::vector<EdgeMergeCursor> cursors;
  cursors.reserve(input.tables.size());
  uint64_t keys = 0;
  for (size_t i = 0; i < input.tables.size(); ++i) {
    const SharedBuffer& bytes = input.tables[i];
    auto table = EdgeSstReader::open(bytes);
    const std::string path = i < input.descriptors.size() ? input.descriptors[i].path : std::string("<edges>");
    if (!table) return std::unexpected(with_object_path(std::move(table).error(), path));
    if (i < input.descriptors.size()) {
      VELK_TRY(check_edge_table_identity(input.descriptors[i], bytes.size(), (*table)->footer(), path));
    }
    cursors.push_back(VELK_TRY(EdgeMergeCursor::open(std::move(*table), names)));
    const uint64_t k = cursors.back().key_count();
    keys = __builtin_add_overflow(keys, k, &keys) ? UINT64_MAX : keys;
  }
  const EdgeTypeDef* declared = input.declared ? &*input.declared : nullptr;
  EdgeSstWriterOptions options = edge_table_writer_options(input.edge_type, declared, keys, input.direction);
  options.uuid = input.output_id;
  EdgeSstWriter writer = EdgeSstWriter::create(std::move(options));

  std::priority_queue<HeapEntry, std::vector<HeapEntry>, ComesLater> heap;
  for (size_t i = 0; i < cursors.size(); ++i) VELK_TRY(push_current(heap, cursors[i], i));
  std::optional<std::pair<EdgeKey, EdgeKey>> last;
  while (!heap.empty()) {
    const HeapEntry top = heap.top();
    heap.pop();
    EdgeMergeCursor& cursor = cursors[top.input];
    if (last && last->first == top.key && last->second == top.partner) {
      // An older version (or an equal LSN in a later input): skipped unread.
      VELK_TRY(cursor.pop(false));
    } else {
      auto record = VELK_TRY(cursor.pop(true));
      if (!record) return std::unexpected(StorageError::invariant("edge merge winner yielded no record"));
      if (!(record->tombstone && input.drop_tombstones)) {
        EdgeSstRecord row;
        row.property_values = std::move(record->properties);
        // The record outlives the push: its text is borrowed, not moved
        // behind a new allocation.
        if (record->overflow) row.overflow_json = EdgeOverflowText::borrow(*record->overflow);
        row.key = record->key;
        row.partner = record->partner;
        row.lsn = record->lsn;
        row.tombstone = record->tombstone;
        VELK_TRY(writer.push_edge(row));
      }
      last.emplace(top.key, top.partner);
    }
    VELK_TRY(push_current(heap, cursor, top.input));
  }
  return std::move(writer).finish();
}

StorageResult<EdgeScopeCompaction> compact_edge_scope(const CompactionContext& ctx, const Schema& schema,
                                                      const std::string& scope, const CompactionPick& pick,
                                                      EdgeSstDirection direction, std::optional<Uuid> output_id) {
  auto merge_input = std::make_unique<EdgeMergeInput>();
  merge_input->output_id = output_id;
  merge_input->edge_type = scope;
  if (auto it = schema.edge_types.find(scope); it != schema.edge_types.end()) merge_input->declared = it->second;
  merge_input->direction = direction;
  merge_input->drop_tombstones = pick.bottommost;
  for (const SstDescriptor* in : pick.inputs) {
    merge_input->tables.push_back(VELK_TRY(fetch_compaction_input(ctx, *in)));
    merge_input->descriptors.push_back(*in);
  }

  auto task = pick_runtime(ctx.runtime).spawn_blocking(
      [in = std::move(merge_input)]() -> StorageResult<EdgeSstOutput> {
        try {
          return merge_edge_tables(*in);
        } catch (const std::exception& e) {
          return std::unexpected(StorageError::invariant(fmt::format("compaction CPU task panicked: {}", e.what())));
        }
      });
  auto joined = task.try_get();
  if (!joined) {
    return std::unexpected(
        StorageError::invariant(fmt::format("compaction CPU task panicked: {}", "the task was dropped")));
  }
  if (!*joined) return std::unexpected(std::move(*joined).error());
  EdgeSstOutput table = std::move(**joined);

  EdgeScopeCompaction out;
  out.replaced.reserve(pick.inputs.size());
  for (const SstDescriptor* in : pick.inputs) out.replaced.push_back(in->id);
  // Every edge was dropped: nothing to upload; the spool files close here.
  if (table.edge_count == 0) return out;

  const uint32_t level = pick.output_level;
  const EdgeTableNames names = edge_table_names(table.uuid, direction, scope, table.edge_point_sidecar.has_value());
  SstDescriptor d = describe_edge_table(table, scope, level, names.table);
  schema_span(d, pick);
  std::optional<PagedIndexSpooled> point_sidecar = std::move(table.edge_point_sidecar);
  table.edge_point_sidecar.reset();
  std::optional<BloomFilter> bloom = std::move(table.bloom);
  table.bloom.reset();

  ObjectStore& store = *ctx.store.store;
  const uint64_t table_size = table.size;
  const ObjectPath table_path = paths::sst_level_dir(ctx.store, level, names.table);
  const PutResult put = VELK_TRY(upload_object_payload(store, table_path,
                                                       ObjectPayload::spooled(std::move(table).into_object()),
                                                       table_size, MultipartSettings{}, ctx.runtime));
  hand_over_written_edge_table(ctx.store.store, table_path, table_size, put);
  if (point_sidecar) {
    ObjectPayload payload = ObjectPayload::spooled(std::move(*point_sidecar).into_object());
    const uint64_t n = payload.size();
    VELK_TRY(upload_object_payload(store, paths::sst_level_dir(ctx.store, level, names.point_sidecar),
                                   std::move(payload), n, MultipartSettings{}, ctx.runtime));
  }
  CompactionBloomInput bloom_input;
  bloom_input.bloom = std::move(bloom);
  bloom_input.table_id = d.id;
  bloom_input.kind = edge_direction_word(direction);
  bloom_input.scope = scope;
  bloom_input.level = level;
  CompactionBloomResult sidecar = VELK_TRY(write_compaction_bloom_sidecar(ctx, std::move(bloom_input)));
  d.bloom = std::move(sidecar.bloom);
  d.created_at = timestamp::now();
  out.bloom_written = sidecar.written;
  out.sst = std::move(d);
  return out;
}

namespace {

uint64_t pick_input_bytes(const CompactionPick& pick) {
  uint64_t n = 0;
  for (const SstDescriptor* in : pick.inputs) n = __builtin_add_overflow(n, in->size_bytes, &n) ? UINT64_MAX : n;
  return n;
}

// Input bytes of the scopes in flight; a scope larger than the budget runs
// alone.
class ScopeBudget {
 public:
  explicit ScopeBudget(uint64_t budget) : budget_(budget) {}

  void acquire(uint64_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_ == 0 || (held_ <= budget_ && n <= budget_ - held_); });
    held_ += n;
  }
  void release(uint64_t n) {
    {
      std::lock_guard lock(mu_);
      held_ -= n;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const uint64_t budget_;
  uint64_t held_ = 0;
};

using Held = BudgetHold<ScopeBudget>;

}  // namespace

StorageResult<std::vector<EdgeScopeCompaction>> compact_edge_scopes(const CompactionContext& ctx,
                                                                    const Schema& schema,
                                                                    std::span<const EdgeScopeJob> jobs,
                                                                    uint64_t memory_budget_bytes) {
  std::vector<Uuid> ids;
  ids.reserve(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) ids.push_back(Uuid::new_v7());

  runtime::Runtime& rt = pick_runtime(ctx.runtime);
  ScopeBudget budget(memory_budget_bytes);
  std::atomic<bool> failed = false;
  std::vector<runtime::Future<StorageResult<EdgeScopeCompaction>>> running;
  running.reserve(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    const uint64_t bytes = pick_input_bytes(jobs[i].pick);
    // The coordinator waits here, never on a pool thread: the scopes that
    // give room back run on the blocking pool, which grows on demand.
    budget.acquire(bytes);
    if (failed) {
      budget.release(bytes);
      break;
    }
    running.push_back(
        rt.spawn_blocking([&, i, held = Held(budget, bytes)]() mutable -> StorageResult<EdgeScopeCompaction> {
          auto r = compact_edge_scope(ctx, schema, jobs[i].scope, jobs[i].pick, jobs[i].direction, ids[i]);
          if (!r) failed = true;
          held.release();
          return r;
        }));
  }
  // Every task is joined before returning: they read the jobs and the schema.
  std::vector<EdgeScopeCompaction> out;
  std::optional<StorageError> first_error;
  for (auto& f : running) {
    auto done = f.try_get();
    if (!done) {
      if (!first_error) {
        first_error = StorageError::invariant(fmt::format("compaction CPU task panicked: {}", "the task was dropped"));
      }
    } else if (!*done) {
      if (!first_error) first_error = std::move(*done).error();
    } else {
      out.push_back(std::move(**done));
    }
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  return out;
}

}  // namespace velk
