#include "storage/lsm/flush_driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/env.h"
#include "core/profile.h"
#include "core/runtime/runtime.h"
#include "storage/lsm/flush_search_stage.h"
#include "storage/lsm_base/flush_upload.h"
#include "storage/manifest_store/settled_publish.h"
#include "storage/search/index_build_config.h"
#include "storage/search_lsm/search_lsm_settings.h"
#include "storage/store/paths.h"

namespace velk {

namespace {

constexpr std::string_view kSearchUploadsLateVar = "VELKDB_FLUSH_SEARCH_UPLOADS_LATE";

FlushFailure failed(StorageError e, bool indeterminate = false) { return FlushFailure{std::move(e), indeterminate}; }

FlushResult publish(Manifest next, const StoreHandle& store, const ManifestWriter& writer,
                    const ResolvedManifest& base) {
  auto published = manifest::publish_settled(std::move(next), store, writer, base, "flush");
  if (!published) return std::unexpected(failed(std::move(published.error().error), published.error().indeterminate));
  return FlushOutcome{std::move(*published), true};
}

// The uploads of tables the build handed over before it ended, and of
// sidecars handed over before their table. They run one batch (a table, or
// a table's sidecars) after another on the blocking pool, each batch's
// objects at most kFlushUploadsInFlight at a time, as the uploads after the
// build do; every started upload runs to its end even after one failed.
class EarlyUploads {
 public:
  EarlyUploads(std::shared_ptr<ObjectStore> store, runtime::Runtime& rt) : store_(std::move(store)), rt_(rt) {}
  EarlyUploads(const EarlyUploads&) = delete;
  EarlyUploads& operator=(const EarlyUploads&) = delete;
  // Started uploads use this object: they end before it goes.
  ~EarlyUploads() { (void)finish(); }

  // Takes the uploads of `t` and starts them; called from build threads.
  void take(FlushedSst& t) {
    std::vector<UploadJob> jobs;
    std::vector<ObjectPath> paths;
    paths.push_back(t.main.path);
    jobs.push_back(upload_flushed_object(store_, std::exchange(t.main, PendingUpload{}), &rt_));
    if (t.bloom) {
      paths.push_back(t.bloom->path);
      jobs.push_back(upload_bloom_sidecar(store_, std::move(*t.bloom), &rt_));
      t.bloom.reset();
    }
    add_objects(t.sidecars, jobs, paths);
    enqueue(std::move(jobs), std::move(paths));
  }

  // Takes objects of a table not yet complete (its sidecars) and starts
  // them; called from build threads.
  void take_objects(std::vector<PendingUpload>& objects) {
    std::vector<UploadJob> jobs;
    std::vector<ObjectPath> paths;
    add_objects(objects, jobs, paths);
    enqueue(std::move(jobs), std::move(paths));
  }

  // Waits for every started upload (none may be started any more); the
  // first failure.
  StorageResult<void> finish() {
    for (;;) {
      std::vector<runtime::Future<void>> drainers;
      {
        std::lock_guard lock(mu_);
        drainers.swap(drainers_);
      }
      if (drainers.empty()) break;
      // One dropped with the runtime never ran: its queue is drained here.
      for (auto& d : drainers) {
        if (!d.try_get()) drain();
      }
    }
    std::lock_guard lock(mu_);
    if (first_error_) return std::unexpected(*first_error_);
    return {};
  }

  // The objects whose uploads were started, for deleting them again.
  const std::vector<ObjectPath>& written() const { return written_; }

 private:
  void add_objects(std::vector<PendingUpload>& objects, std::vector<UploadJob>& jobs,
                   std::vector<ObjectPath>& paths) {
    for (PendingUpload& u : objects) {
      paths.push_back(u.path);
      jobs.push_back(upload_flushed_object(store_, std::move(u), &rt_));
    }
    objects.clear();
  }

  void enqueue(std::vector<UploadJob> jobs, std::vector<ObjectPath> paths) {
    if (jobs.empty()) return;
    std::lock_guard lock(mu_);
    written_.insert(written_.end(), paths.begin(), paths.end());
    queued_.push_back(std::move(jobs));
    if (draining_) return;
    draining_ = true;
    drainers_.push_back(rt_.spawn_blocking([this] { drain(); }));
  }

  void drain() {
    for (;;) {
      std::vector<UploadJob> jobs;
      {
        std::lock_guard lock(mu_);
        if (queued_.empty()) {
          draining_ = false;
          return;
        }
        jobs = std::move(queued_.front());
        queued_.pop_front();
      }
      auto uploaded = run_uploads(std::move(jobs), kFlushUploadsInFlight, &rt_);
      if (!uploaded) {
        std::lock_guard lock(mu_);
        if (!first_error_) first_error_ = std::move(uploaded).error();
      }
    }
  }

  std::shared_ptr<ObjectStore> store_;
  runtime::Runtime& rt_;
  std::mutex mu_;
  std::deque<std::vector<UploadJob>> queued_;
  std::vector<runtime::Future<void>> drainers_;
  std::vector<ObjectPath> written_;
  std::optional<StorageError> first_error_;
  bool draining_ = false;
};

}  // namespace

void delete_unpublished(ObjectStore& store, const std::vector<ObjectPath>& paths) {
  // Best effort: an object whose upload never landed is simply not there,
  // and one that cannot be deleted now is no worse than before.
  for (const ObjectPath& p : paths) (void)store.delete_object(p);
}

namespace {

// Entries from which the grouping is shared out among threads, and the
// entries each part takes at least.
constexpr uint64_t kParallelGroupEntries = 65536;
constexpr uint64_t kGroupPartEntries = 32768;
constexpr size_t kMaxGroupParts = 8;

void group_serially(const MemtableMap& frozen, FlushBuildInput& in) {
  FlushEdgeList* edges = nullptr;
  const std::string* edge_type = nullptr;
  // Node keys sort before edge keys, so at the first edge key the edges'
  // count is known without a pass (asking the inverse set would build it
  // after a bulk load): the edge lists are sized once instead of regrown
  // (each regrowth copies the list and faults in fresh pages). A type's
  // list is sized for every edge not yet placed, which is its own count
  // when it is the last type, and trimmed when another type follows; pages
  // of a large list are only touched as it fills.
  uint64_t edge_count = 0;
  uint64_t edges_placed = 0;
  auto end_type = [&] {
    if (edges && edges->capacity() - edges->size() > edges->size() / 8) edges->shrink_to_fit();
  };
  for (const auto& [key, entry] : frozen.tree()) {
    if (key.is_node()) {
      in.nodes.push_back(FlushNodeEntry{key.as_node().id, entry.payload, entry.lsn});
      continue;
    }
    const MemKey::Edge& e = key.as_edge();
    // Keys come in (type, source, destination) order: a type's edges are
    // one run, so the map is looked up once per type.
    if (!edge_type || *edge_type != e.edge_type) {
      if (!edge_type) edge_count = frozen.entry_count() - in.nodes.size();
      end_type();
      auto it = in.edges.try_emplace(e.edge_type).first;
      edge_type = &it->first;
      edges = &it->second;
      edges->reserve(edge_count > edges_placed ? edge_count - edges_placed : 0);
    }
    edges->push_back(FlushEdgeEntry{e.src, e.dst, entry.payload, entry.lsn});
    ++edges_placed;
  }
  end_type();
}

// The same lists sized once from the map's leaves, then filled in parts of
// its entries on the blocking pool: each part writes only its own slots.
void group_in_parts(const MemtableMap& frozen, FlushBuildInput& in, size_t parts) {
  using Leaf = MemtableMap::Tree::LeafView;
  const std::vector<Leaf> leaves = frozen.tree().leaves();
  // Where each leaf's entries start in key order.
  std::vector<size_t> first(leaves.size() + 1, 0);
  for (size_t l = 0; l < leaves.size(); ++l) first[l + 1] = first[l] + leaves[l].count;
  const size_t total = first.back();
  // The runs of one kind of key: the nodes, then each edge type. A leaf
  // whose first and last keys are of one run is read no further.
  struct Run {
    size_t begin = 0;
    FlushEdgeList* edges = nullptr;  // null for the nodes
  };
  std::vector<Run> runs{Run{0, nullptr}};
  const std::string* type = nullptr;
  auto same_run = [&](const MemKey& k) {
    return k.is_node() ? type == nullptr : type != nullptr && *type == k.as_edge().edge_type;
  };
  for (size_t l = 0; l < leaves.size(); ++l) {
    const Leaf& leaf = leaves[l];
    if (same_run(leaf.keys[0]) && same_run(leaf.keys[leaf.count - 1])) continue;
    for (size_t i = 0; i < leaf.count; ++i) {
      if (same_run(leaf.keys[i])) continue;
      type = &leaf.keys[i].as_edge().edge_type;
      runs.push_back(Run{first[l] + i, &in.edges[*type]});
    }
  }
  // The lists' entries are left raw and each constructed by the part that
  // fills it (VELKDB_FLUSH_GROUP_ZEROED=1: all zeroed here first and
  // assigned by the parts).
  const bool zeroed = env::switch_on("VELKDB_FLUSH_GROUP_ZEROED");
  for (size_t r = 0; r < runs.size(); ++r) {
    const size_t end = r + 1 < runs.size() ? runs[r + 1].begin : total;
    if (runs[r].edges) {
      FlushEdgeList& list = *runs[r].edges;
      list.resize(end - runs[r].begin);
      if (zeroed) std::uninitialized_value_construct(list.begin(), list.end());
    } else {
      in.nodes.resize(end);
      if (zeroed) std::uninitialized_value_construct(in.nodes.begin(), in.nodes.end());
    }
  }
  auto fill = [&](size_t p) {
    const size_t lo = total * p / parts, hi = total * (p + 1) / parts;
    if (lo == hi) return;
    size_t l = static_cast<size_t>(std::upper_bound(first.begin(), first.end(), lo) - first.begin()) - 1;
    size_t r = static_cast<size_t>(std::upper_bound(runs.begin(), runs.end(), lo,
                                                    [](size_t at, const Run& run) { return at < run.begin; }) -
                                   runs.begin()) - 1;
    size_t next_run = r + 1 < runs.size() ? runs[r + 1].begin : total;
    for (size_t at = lo; at < hi; ++l) {
      const Leaf& leaf = leaves[l];
      for (size_t i = at - first[l]; i < leaf.count && at < hi; ++i, ++at) {
        while (at >= next_run) next_run = ++r + 1 < runs.size() ? runs[r + 1].begin : total;
        const MemtableEntry& entry = leaf.values[i];
        if (!runs[r].edges) {
          FlushNodeEntry row{leaf.keys[i].as_node().id, entry.payload, entry.lsn};
          if (zeroed) {
            in.nodes[at] = std::move(row);
          } else {
            std::construct_at(in.nodes.data() + at, std::move(row));
          }
        } else {
          const MemKey::Edge& e = leaf.keys[i].as_edge();
          FlushEdgeEntry* slot = runs[r].edges->data() + (at - runs[r].begin);
          if (zeroed) {
            *slot = FlushEdgeEntry{e.src, e.dst, entry.payload, entry.lsn};
          } else {
            std::construct_at(slot, FlushEdgeEntry{e.src, e.dst, entry.payload, entry.lsn});
          }
        }
      }
    }
  };
  const std::vector<bool> ran = runtime::run_slices(parts, fill);
  // A part dropped with the runtime never ran.
  for (size_t p = 0; p < parts; ++p) {
    if (!ran[p]) fill(p);
  }
}

}  // namespace

FlushBuildInput group_flush_entries(const MemtableMap& frozen, const StoreHandle& store, const Schema& schema,
                                    const LabelDict& label_dict, size_t parts) {
  FlushBuildInput in;
  in.store = store;
  in.schema = schema;
  in.label_dict = label_dict.names();
  if (parts == 0) {
    const uint64_t n = frozen.entry_count();
    parts = n < kParallelGroupEntries ? 1 : std::min<uint64_t>(kMaxGroupParts, n / kGroupPartEntries);
  }
  if (parts <= 1 || frozen.empty()) {
    group_serially(frozen, in);
  } else {
    group_in_parts(frozen, in, parts);
  }
  return in;
}

FlushResult flush_memtable(const Schema& schema, const ManifestWriter& writer, const ResolvedManifest& base,
                           const MemtableMap& frozen, const StoreHandle& store, const FlushOptions& options) {
  const Manifest& base_manifest = base.manifest;
  if (base_manifest.epoch > writer.epoch) {
    return std::unexpected(failed(StorageError(StorageError::Fenced{writer.epoch, base_manifest.epoch})));
  }
  if (frozen.empty()) return FlushOutcome{base, false};

  profile::TimedScope timed("flush::memtable");
  FlushBuildInput input = [&] {
    profile::TimedScope timed_group("flush::group_entries");
    return group_flush_entries(frozen, store, schema, base_manifest.label_dict);
  }();

  FlushBuildGate& gate = options.gate ? *options.gate : flush_build_gate();
  auto permit = acquire_flush_build_permit(gate);
  if (!permit) return std::unexpected(failed(std::move(permit).error()));

  runtime::Runtime& rt = resolve_runtime(options.runtime);
  VELK_ASSERT(static_cast<bool>(options.build), "flush without a table build");
  // The table build and the search stage's feeding and finishing read only
  // the flushed mutations, so they run side by side under this flush's one
  // permit; each task owns a share of it, so it is given back when the last
  // of them ends, even if nobody waits for the result any more.
  auto shared_permit = std::make_shared<FlushBuildGate::Permit>(std::move(*permit));
  // The build's hook points here. Every return below waits for the uploads
  // it started, and a failed flush deletes their objects again.
  EarlyUploads early(store.store, rt);
  input.table_built = [&early](FlushedSst& t) { early.take(t); };
  input.sidecars_built = [&early](const Uuid&, std::vector<PendingUpload>& objects) { early.take_objects(objects); };
  input.exact_ahead = options.exact_ahead;
  const auto fail = [&](StorageError e) {
    (void)early.finish();
    delete_unpublished(*store.store, early.written());
    return std::unexpected(failed(std::move(e)));
  };
  auto shared_input = std::make_shared<const FlushBuildInput>(std::move(input));
  auto task = rt.spawn_blocking([build = options.build, input = shared_input, permit = shared_permit]() mutable {
    profile::TimedScope timed_build("flush::build_tables");
    auto tables = build(*input);
    permit.reset();
    return tables;
  });
  // The serial build keeps the stages one after the other.
  const bool side_by_side = !search::search_build_serial(search_lsm::process_environment());
  std::optional<StorageResult<FedSearchFlush>> fed;
  auto feed = [&] {
    profile::TimedScope timed_search("flush::search_feed");
    fed = feed_search_indexes(schema, base, store, shared_input->nodes, SearchStageOptions{&gate, &rt, shared_permit});
  };
  if (side_by_side && !shared_input->nodes.empty()) {
    feed();
    // The deltas need nothing of the node table and are mostly done before
    // its Parquet file: their uploads run while it is still being written
    // (VELKDB_FLUSH_SEARCH_UPLOADS_LATE=1: after the build, with the rest).
    if (*fed && !env::exactly_one(std::string(kSearchUploadsLateVar))) {
      std::vector<PendingUpload> objects = take_early_search_objects(**fed);
      early.take_objects(objects);
    }
  }
  auto joined = task.try_get();
  if (!joined) {
    return fail(StorageError::invariant(fmt::format("flush SST build task failed: {}", "the task was dropped")));
  }
  if (!*joined) return fail(std::move(*joined).error());
  std::vector<FlushedSst> tables = std::move(**joined);

  SearchFlushOutput search;
  auto nodes_sst = std::find_if(tables.begin(), tables.end(),
                                [](const FlushedSst& t) { return t.descriptor.kind == SstKind::Nodes; });
  if (nodes_sst != tables.end()) {
    profile::TimedScope timed_search("flush::search_stage");
    if (!fed) feed();
    if (!*fed) return fail(std::move(*fed).error());
    auto staged = complete_search_flush(std::move(**fed), *nodes_sst, shared_input->nodes.size());
    if (!staged) return fail(std::move(staged).error());
    search = std::move(*staged);
  }
  fed.reset();
  shared_permit.reset();
  shared_input.reset();  // the node list is no longer needed

  std::vector<UploadJob> jobs;
  std::vector<SstDescriptor> descriptors;
  std::vector<ObjectPath> written;
  descriptors.reserve(tables.size());
  for (auto& t : tables) {
    descriptors.push_back(std::move(t.descriptor));
    // Handed over during the build: already on its way.
    if (t.main.path.empty()) continue;
    written.push_back(t.main.path);
    jobs.push_back(upload_flushed_object(store.store, std::move(t.main), &rt));
    if (t.bloom) {
      written.push_back(t.bloom->path);
      jobs.push_back(upload_bloom_sidecar(store.store, std::move(*t.bloom), &rt));
    }
    for (auto& s : t.sidecars) {
      written.push_back(s.path);
      jobs.push_back(upload_flushed_object(store.store, std::move(s), &rt));
    }
  }
  for (auto& o : search.objects) {
    written.push_back(o.path);
    jobs.push_back(upload_flushed_object(store.store, std::move(o), &rt));
  }
  tables.clear();
  search.objects.clear();
  std::optional<profile::TimedScope> timed_stage;
  timed_stage.emplace("flush::uploads");
  auto uploaded = run_uploads(std::move(jobs), kFlushUploadsInFlight, &rt);
  // Uploads started during the build fail the flush as these do; their
  // failure is reported before one of an upload started after them.
  if (auto started = early.finish(); !started) uploaded = std::move(started);
  written.insert(written.end(), early.written().begin(), early.written().end());
  if (!uploaded) {
    delete_unpublished(*store.store, written);
    return std::unexpected(failed(std::move(uploaded).error()));
  }

  timed_stage.reset();
  timed_stage.emplace("flush::publish");
  Manifest next = base_manifest.next_version(writer.writer_id);
  next.schema = schema;
  next.ssts.insert(next.ssts.end(), std::make_move_iterator(descriptors.begin()),
                   std::make_move_iterator(descriptors.end()));
  apply_search_flush(search.changes, next);
  next.wal_segments.clear();
  auto published = publish(std::move(next), store, writer, base);
  // A manifest that may have landed names the objects: they stay.
  if (!published && !published.error().indeterminate) delete_unpublished(*store.store, written);
  return published;
}

}  // namespace velk
