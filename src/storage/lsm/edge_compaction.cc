#include "storage/lsm/edge_compaction.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <queue>
#include <utility>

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
  EdgeSstWriter writer =
      EdgeSstWriter::create(edge_table_writer_options(input.edge_type, declared, keys, input.direction));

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
        row.overflow_json = std::move(record->overflow);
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
                                                      EdgeSstDirection direction) {
  auto merge_input = std::make_unique<EdgeMergeInput>();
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
  VELK_TRY(upload_object_payload(store, paths::sst_level_dir(ctx.store, level, names.table),
                                 ObjectPayload::spooled(std::move(table).into_object()), table_size, MultipartSettings{},
                                 ctx.runtime));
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

}  // namespace velk
