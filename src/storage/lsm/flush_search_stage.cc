#include "storage/lsm/flush_search_stage.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "core/profile.h"
#include "storage/manifest_store/sst_index.h"
#include "storage/search/index_build_config.h"
#include "storage/search_lsm/catalog_signature.h"
#include "storage/search_lsm/search_flush.h"
#include "storage/search_lsm/search_index_helpers.h"
#include "storage/search_lsm/search_lsm_settings.h"
#include "storage/search_lsm/state_validation.h"
#include "storage/snapshot/snapshot.h"

namespace velk {

namespace {

constexpr const char* kBuildMemoryVar = "VELKDB_INDEX_BUILD_MEMORY_BYTES";
constexpr uint64_t kDefaultBuildMemory = 67108864;
constexpr uint64_t kEntryOverhead = 64;
// Chunks prepared on the pool ahead of the one being fed.
constexpr size_t kChunksAhead = 4;

struct StageSettings {
  uint64_t max_segments = 0;
  uint64_t builder_share = 0;
  uint64_t chunk_budget = 0;
};

StorageResult<StageSettings> read_settings(uint64_t index_count) {
  StageSettings s;
  s.max_segments = VELK_TRY(search_lsm::search_lsm_max_segments());
  const uint64_t memory =
      VELK_TRY(search::build_memory_bytes(search_lsm::process_environment())).value_or(kDefaultBuildMemory);
  if (memory == 0) {
    return std::unexpected(StorageError::precondition(fmt::format("{} must be positive", kBuildMemoryVar)));
  }
  s.builder_share = memory / 2 / index_count;
  if (s.builder_share < kMinSearchBuilderShare) {
    return std::unexpected(StorageError::precondition(
        fmt::format("{}={} cannot fund {} concurrent search builders; each requires at least {} bytes",
                    kBuildMemoryVar, memory, index_count, kMinSearchBuilderShare)));
  }
  s.chunk_budget = memory < 4 ? 1 : memory / 4;
  return s;
}

runtime::Runtime& pick_runtime(runtime::Runtime* rt) {
  if (rt) return *rt;
  if (runtime::Runtime* current = runtime::Runtime::current()) return *current;
  return runtime::Runtime::global();
}

// The index half of a work item; the feed entry travels separately through
// the chunk tasks.
struct ItemHead {
  SearchLsmKind kind;
  std::string name;
  SearchLsmState state;
  SearchEventRange events;
};

// Creates one index's feed entry: its delta builder for the one event of
// this flush, its classification digest and the label it watches.
StorageResult<search::SearchFlushEntry> open_entry(const Manifest& working, const ItemHead& head,
                                                   const std::string& label, uint64_t share,
                                                   const VectorIndexDescriptor* vector,
                                                   const TextIndexDescriptor* text, runtime::Runtime* pool) {
  std::vector<std::string> filters = native_filter_properties(working.schema.labels, label);
  const Uuid segment_id = Uuid::new_v7();
  if (vector) {
    vector_v6::BuildSettings settings;
    settings.max_rows_per_page = 256;
    settings.page_zstd_level = 3;
    settings.memory_budget = share;
    settings.max_distinct_values = 4096;
    auto builder = VELK_TRY(vector_v6::VectorV6ExternalBuilder::create(
        *vector, head.state, vector_v6::VectorSegmentIdentity{{head.events}, filters, segment_id}, settings));
    return search::SearchFlushEntry{search::VectorFlushIndex{std::move(builder), *vector},
                                    search::search_flush_classifier_hasher(head.kind), label,
                                    working.label_dict.get(label), std::move(filters)};
  }
  search::IndexBuildConfig config = VELK_TRY(search::IndexBuildConfig::from_env(256, 128, 3));
  config.memory_budget_bytes = share;
  config.filter_distinct_value_cap = 4096;
  config.pool = pool;
  VELK_TRY(config.validate());
  auto builder = VELK_TRY(text_v4::TextV4ExternalBuilder::create(
      head.state, text_v4::TextV4BuildContext{{head.events}, filters, segment_id}, config, true));
  return search::SearchFlushEntry{search::TextFlushIndex{std::move(builder), text->properties, 0},
                                  search::search_flush_classifier_hasher(head.kind), label,
                                  working.label_dict.get(label), std::move(filters)};
}

// Runs `work` on the blocking pool under a permit of the build gate, or
// under the caller's permit when it holds one; the task owns the permit
// (or a share of it), so it is given back when the task ends, even if
// nobody waits for it any more.
template <class T, class F>
StorageResult<T> run_gated(const SearchStageOptions& options, runtime::Runtime& rt, F work) {
  std::shared_ptr<FlushBuildGate::Permit> permit = options.permit;
  if (!permit) {
    FlushBuildGate& gate = options.gate ? *options.gate : flush_build_gate();
    permit = std::make_shared<FlushBuildGate::Permit>(VELK_TRY(acquire_flush_build_permit(gate)));
  }
  auto task = rt.spawn_blocking([work = std::move(work), permit = std::move(permit)]() mutable -> StorageResult<T> {
    auto r = work();
    permit.reset();
    return r;
  });
  auto joined = task.try_get();
  if (!joined) {
    return std::unexpected(
        StorageError::invariant(fmt::format("flush SST build task failed: {}", "the task was dropped")));
  }
  return std::move(*joined);
}

StorageResult<void> check_nodes_sst(const FlushedSst& nodes_sst, size_t node_count) {
  if (node_count == 0 || nodes_sst.descriptor.kind != SstKind::Nodes) {
    return std::unexpected(StorageError::invariant("search flush requires one non-empty Nodes SST"));
  }
  if (nodes_sst.descriptor.row_count != node_count) {
    return std::unexpected(StorageError::invariant("search flush Nodes descriptor/row count diverged"));
  }
  return {};
}

}  // namespace

StorageResult<SearchFlushOutput> flush_search_indexes(const Schema& schema, const ResolvedManifest& base,
                                                      const StoreHandle& store, const FlushedSst& nodes_sst,
                                                      std::span<const FlushNodeEntry> nodes,
                                                      const SearchStageOptions& options) {
  VELK_TRY(check_nodes_sst(nodes_sst, nodes.size()));
  FedSearchFlush fed = VELK_TRY(feed_search_indexes(schema, base, store, nodes, options));
  return complete_search_flush(std::move(fed), nodes_sst, nodes.size());
}

StorageResult<FedSearchFlush> feed_search_indexes(const Schema& schema, const ResolvedManifest& base,
                                                  const StoreHandle& store, std::span<const FlushNodeEntry> nodes,
                                                  const SearchStageOptions& options) {
  FedSearchFlush fed;
  fed.store = store;
  if (nodes.empty()) return std::unexpected(StorageError::invariant("search flush requires one non-empty Nodes SST"));
  const Manifest& committed = base.manifest;
  const uint64_t index_count = committed.vector_indexes.size() + committed.text_indexes.size();
  if (index_count == 0) return fed;
  const StageSettings settings = VELK_TRY(read_settings(index_count));

  // An identity fault of a committed state (its declaration gone or
  // changed) only stops that state from being reused.
  bool reuse = true;
  if (auto valid = validate_search_lsm_states(committed); !valid) {
    if (valid.error().invariant != 1) {
      return std::unexpected(StorageError::invariant(
          fmt::format("committed Search-LSM state is invalid before node flush: {}", valid.error().to_string())));
    }
    reuse = false;
  }
  Manifest working = committed;
  working.schema = schema;
  reuse = reuse && validate_search_lsm_states(working).has_value();

  runtime::Runtime& rt = pick_runtime(options.runtime);
  runtime::Runtime* const pool =
      search::search_build_serial(search_lsm::process_environment()) ? nullptr : &rt;

  std::set<Uuid> retire;
  std::vector<ItemHead> heads;
  std::vector<search::SearchFlushEntry> entries;
  heads.reserve(index_count);
  entries.reserve(index_count);
  auto add_item = [&](SearchLsmKind kind, const std::string& name, const std::string& label,
                      const VectorIndexDescriptor* vector, const TextIndexDescriptor* text) -> StorageResult<void> {
    SearchLsmState state = VELK_TRY(search_lsm::prepare_search_flush(working, kind, name, reuse, retire, store));
    if (state.next_event_seq == UINT64_MAX) return std::unexpected(search_lsm::search_event_sequence_exhausted_error());
    const SearchEventRange events{state.next_event_seq, state.next_event_seq + 1};
    ItemHead head{kind, name, std::move(state), events};
    entries.push_back(VELK_TRY(open_entry(working, head, label, settings.builder_share, vector, text, pool)));
    heads.push_back(std::move(head));
    return {};
  };
  for (const VectorIndexDescriptor& v : working.vector_indexes) {
    VELK_TRY(add_item(SearchLsmKind::Vector, v.name, v.label, &v, nullptr));
  }
  for (const TextIndexDescriptor& t : working.text_indexes) {
    VELK_TRY(add_item(SearchLsmKind::Text, t.name, t.label, nullptr, &t));
  }

  // Before-images come from the base manifest's tables alone: the flushed
  // mutations are what the deltas record.
  auto state = std::make_shared<ResolvedManifest>(base);
  if (!state->sst_index) state->sst_index = std::make_shared<const SstIndex>(SstIndex::build(state->manifest));
  const MemtableMap no_memtable;
  const Snapshot before = Snapshot::new_with_caches(std::move(state), no_memtable, store);
  const bool has_tables = std::any_of(committed.ssts.begin(), committed.ssts.end(),
                                      [](const SstDescriptor& d) { return d.kind == SstKind::Nodes; });

  // With a pool, chunks are looked up and their payloads prepared a few
  // chunks ahead of the one being fed, as long as the chunks held together
  // stay within the chunk budget. The builders still take the chunks one
  // after the other, and an earlier chunk's error still comes before
  // anything of a later one.
  std::optional<search::SearchFlushPreparer> preparer;
  if (pool) preparer.emplace(entries, *pool);
  std::deque<std::pair<search::SearchFlushChunkPtr, uint64_t>> ahead;
  uint64_t ahead_cost = 0;
  const auto feed_oldest = [&]() -> StorageResult<void> {
    search::SearchFlushChunkPtr chunk = std::move(ahead.front().first);
    ahead_cost -= ahead.front().second;
    ahead.pop_front();
    if (options.permit) {
      // The permit is held already: a task would only add a thread handoff
      // per chunk while this thread waits for it.
      entries = VELK_TRY(search::feed_search_flush_chunk(std::move(entries), std::move(chunk), {}));
      return {};
    }
    entries = VELK_TRY(run_gated<std::vector<search::SearchFlushEntry>>(
        options, rt, [entries = std::move(entries), chunk = std::move(chunk)]() mutable {
          return search::feed_search_flush_chunk(std::move(entries), std::move(chunk), {});
        }));
    return {};
  };
  const auto feed_ahead = [&]() -> StorageResult<void> {
    while (!ahead.empty()) VELK_TRY(feed_oldest());
    return {};
  };
  // A failure of the next chunk's set-up comes after the chunks ahead are fed.
  const auto fail = [&](StorageError e) -> StorageResult<FedSearchFlush> {
    VELK_TRY(feed_ahead());
    return std::unexpected(std::move(e));
  };
  size_t next = 0;
  while (next < nodes.size()) {
    const auto entry_cost = [](const FlushNodeEntry& n) -> uint64_t {
      if (!n.payload) return kEntryOverhead;
      const uint64_t len = n.payload->size();
      return len > UINT64_MAX - kEntryOverhead ? UINT64_MAX : len + kEntryOverhead;
    };
    const uint64_t first = entry_cost(nodes[next]);
    if (first > settings.chunk_budget) {
      return fail(StorageError::precondition(
          fmt::format("one node mutation requires {} bytes, above the {}-byte search before-image chunk budget", first,
                      settings.chunk_budget)));
    }
    uint64_t total = first;
    size_t end = next + 1;
    while (end < nodes.size() && end - next < kSearchLookupChunkEntries) {
      uint64_t sum = 0;
      if (__builtin_add_overflow(total, entry_cost(nodes[end]), &sum)) {
        return fail(search_lsm::search_lookup_chunk_overflow_error());
      }
      if (sum > settings.chunk_budget) break;
      total = sum;
      ++end;
    }
    while (!ahead.empty() && total > settings.chunk_budget - ahead_cost) VELK_TRY(feed_oldest());
    const std::span<const FlushNodeEntry> chunk(nodes.data() + next, end - next);

    std::vector<std::optional<StoredNode>> images(chunk.size());
    if (has_tables) {
      std::vector<NodeId> ids;
      ids.reserve(chunk.size());
      for (const FlushNodeEntry& n : chunk) ids.push_back(n.id);
      auto found = before.batch_lookup_nodes(ids);
      if (!found) return fail(std::move(found).error());
      images = std::move(*found);
      if (images.size() != chunk.size()) {
        return fail(StorageError::invariant("search before-image batch returned the wrong cardinality"));
      }
    }
    std::vector<search::SearchFlushMutation> mutations;
    mutations.reserve(chunk.size());
    for (size_t i = 0; i < chunk.size(); ++i) {
      search::SearchFlushMutation m{chunk[i].id, chunk[i].lsn, chunk[i].payload, std::nullopt};
      if (images[i]) {
        m.before_image = search::SearchFlushBeforeImage{
            std::vector<std::string>(images[i]->labels.begin(), images[i]->labels.end()),
            std::move(images[i]->properties)};
      }
      mutations.push_back(std::move(m));
    }
    if (preparer) {
      search::SearchFlushChunkPtr started = preparer->start(std::move(mutations));
      ahead.emplace_back(std::move(started), total);
      ahead_cost += total;
      if (ahead.size() > kChunksAhead) VELK_TRY(feed_oldest());
    } else {
      VELK_TRY(feed_ahead());
      entries = VELK_TRY(run_gated<std::vector<search::SearchFlushEntry>>(
          options, rt, [entries = std::move(entries), mutations = std::move(mutations), pool]() mutable {
            return search::build_search_delta_blocking(std::move(entries), std::move(mutations), {}, pool);
          }));
    }
    next = end;
  }
  VELK_TRY(feed_ahead());

  fed.items.reserve(heads.size());
  for (size_t i = 0; i < heads.size(); ++i) {
    fed.items.push_back(search_lsm::SearchFlushItem{heads[i].kind, std::move(heads[i].name),
                                                    std::move(heads[i].state), heads[i].events,
                                                    std::move(entries[i])});
  }
  // Finishing needs nothing of the flushed Nodes table: it can end before
  // the table does.
  using Finished = std::pair<std::vector<search_lsm::SearchFlushItem>, std::vector<search_lsm::FinishedSearchDelta>>;
  auto finished = VELK_TRY(run_gated<Finished>(options, rt, [items = std::move(fed.items)]() mutable {
    profile::TimedScope timed("flush::search_finish");
    std::vector<search_lsm::FinishedSearchDelta> finishes;
    finishes.reserve(items.size());
    for (search_lsm::SearchFlushItem& item : items) finishes.push_back(search_lsm::finish_search_flush_builder(item.entry));
    return StorageResult<Finished>(Finished(std::move(items), std::move(finishes)));
  }));
  fed.items = std::move(finished.first);
  fed.finishes = std::move(finished.second);
  fed.max_segments = settings.max_segments;
  fed.retire = std::move(retire);
  fed.working = std::move(working);
  return fed;
}

std::vector<PendingUpload> take_early_search_objects(FedSearchFlush& fed) {
  return search_lsm::take_delta_uploads(fed.items, fed.finishes, fed.store);
}

StorageResult<SearchFlushOutput> complete_search_flush(FedSearchFlush fed, const FlushedSst& nodes_sst,
                                                       size_t node_count) {
  VELK_TRY(check_nodes_sst(nodes_sst, node_count));
  if (fed.items.empty()) return SearchFlushOutput{};
  auto finished = VELK_TRY(search_lsm::record_search_flush_deltas(std::move(fed.items), std::move(fed.finishes),
                                                                  fed.max_segments, std::move(fed.retire),
                                                                  nodes_sst.descriptor, fed.store));

  SearchFlushOutput out;
  out.objects = std::move(finished.uploads);
  out.changes.added = std::move(finished.new_ssts);
  out.changes.states = std::move(finished.states);
  out.changes.removed = std::move(finished.retired);

  Manifest projected = std::move(fed.working);
  projected.ssts.push_back(nodes_sst.descriptor);
  apply_search_flush(out.changes, projected);
  if (auto valid = validate_search_lsm_states(projected); !valid) {
    return std::unexpected(
        StorageError::invariant(fmt::format("prepared search flush is invalid: {}", valid.error().to_string())));
  }
  return out;
}

void apply_search_flush(const SearchFlushChanges& changes, Manifest& m) {
  if (!m.ssts.empty() && !changes.removed.empty()) {
    std::erase_if(m.ssts, [&](const SstDescriptor& d) { return changes.removed.contains(d.id); });
  }
  for (const auto& state : changes.states) {
    std::erase_if(m.search_lsm, [&](const SearchLsmState& s) {
      return s.kind == state.kind && s.index_name == state.index_name;
    });
  }
  m.ssts.insert(m.ssts.end(), changes.added.begin(), changes.added.end());
  m.search_lsm.insert(m.search_lsm.end(), changes.states.begin(), changes.states.end());
}

}  // namespace velk
