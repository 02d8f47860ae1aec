#include "storage/lsm/flush_driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "storage/lsm/flush_search_stage.h"
#include "storage/lsm/flush_upload.h"
#include "storage/manifest_store/pointer_resolution.h"
#include "storage/manifest_store/publish.h"
#include "storage/store/paths.h"

namespace velk {

namespace {

FlushFailure failed(StorageError e, bool indeterminate = false) { return FlushFailure{std::move(e), indeterminate}; }

bool is_lost_race(const StorageError& e) {
  return e.kind() == StorageError::Kind::ManifestCommitCas || e.kind() == StorageError::Kind::Fenced;
}

constexpr std::string_view kIndeterminate =
    "flush publish outcome indeterminate: the manifest pointer write failed ({}) and the pointer could not be "
    "settled ({}); the session is poisoned and the flushed version MAY be current on reopen";
constexpr std::string_view kCleanupFailed =
    "flush publish failed ({}) and removing its manifest body at {} failed too ({}); the session is poisoned";

// Removes the body of a version whose pointer was certainly not created: left
// in place it would make every later publish of that version, commits
// included, lose against it.
FlushResult drop_orphan_body(const StoreHandle& store, uint64_t version, StorageError cause) {
  const ObjectPath body = paths::manifest_body(store, version);
  auto del = store.store->delete_object(body);
  if (!del && !del.error().is(ObjectStoreError::Kind::NotFound)) {
    return std::unexpected(failed(StorageError::precondition(fmt::format(kCleanupFailed, cause.to_string(),
                                                                         body.as_str(), del.error().to_string())),
                                  true));
  }
  return std::unexpected(failed(std::move(cause)));
}

// After a pointer write that failed without a definite answer (or whose
// hint write failed after the pointer was created): our version current
// means the flush landed.
FlushResult settle_publish(const Manifest& next, const StoreHandle& store, const ManifestWriter& writer,
                           StorageError cause) {
  auto resolved = manifest::resolve_pointer(store);
  if (!resolved) {
    return std::unexpected(failed(
        StorageError::precondition(fmt::format(kIndeterminate, cause.to_string(), resolved.error().to_string())),
        true));
  }
  const Manifest& m = resolved->manifest;
  if (m.epoch > writer.epoch) {
    return std::unexpected(failed(StorageError(StorageError::Fenced{writer.epoch, m.epoch}), true));
  }
  const bool ours = m.version == next.version && m.writer_id == next.writer_id &&
                    std::all_of(next.ssts.begin(), next.ssts.end(), [&](const SstDescriptor& d) {
                      return std::any_of(m.ssts.begin(), m.ssts.end(),
                                         [&](const SstDescriptor& e) { return e.id == d.id; });
                    });
  if (ours) return FlushOutcome{std::move(*resolved), true};
  if (m.version < next.version) {
    if (manifest::refusal_is_definite(*store.store, cause)) return drop_orphan_body(store, next.version, cause);
    return std::unexpected(failed(
        StorageError::precondition(fmt::format(
            kIndeterminate, cause.to_string(),
            fmt::format("version {} is current, below the attempted version {}, and the store may still apply "
                        "the pointer write",
                        m.version, next.version))),
        true));
  }
  return std::unexpected(failed(StorageError(StorageError::ManifestCommitCas{next.version - 1, m.version})));
}

FlushResult publish(Manifest next, const StoreHandle& store, const ManifestWriter& writer,
                    const ResolvedManifest& base) {
  const uint64_t version = next.version;
  auto pointer = manifest::write_body(store, writer, base, next);
  if (!pointer) {
    // A lost race names another writer's body; any other failure may have
    // left ours, which no pointer names yet.
    if (is_lost_race(pointer.error()) || pointer.error().kind() == StorageError::Kind::Invariant) {
      return std::unexpected(failed(std::move(pointer).error()));
    }
    return drop_orphan_body(store, version, std::move(pointer).error());
  }
  const Manifest kept = next;
  auto swapped = manifest::swap_pointer(std::move(next), *pointer, store, writer, base);
  if (swapped) return FlushOutcome{std::move(*swapped), true};
  if (is_lost_race(swapped.error())) return std::unexpected(failed(std::move(swapped).error()));
  return settle_publish(kept, store, writer, std::move(swapped).error());
}

runtime::Runtime& pick_runtime(runtime::Runtime* rt) {
  if (rt) return *rt;
  if (runtime::Runtime* current = runtime::Runtime::current()) return *current;
  return runtime::Runtime::global();
}

// What the build task hands back: the tables, and the input so that the
// search stage can read the node entries.
struct BuildDone {
  StorageResult<std::vector<FlushedSst>> tables;
  FlushBuildInput input;
};

}  // namespace

FlushBuildInput group_flush_entries(const MemtableMap& frozen, const StoreHandle& store, const Schema& schema,
                                    const LabelDict& label_dict) {
  FlushBuildInput in;
  in.store = store;
  in.schema = schema;
  in.label_dict = label_dict.names();
  std::vector<FlushEdgeEntry>* edges = nullptr;
  const std::string* edge_type = nullptr;
  for (const auto& [key, entry] : frozen.tree()) {
    if (key.is_node()) {
      in.nodes.push_back(FlushNodeEntry{key.as_node().id, entry.payload, entry.lsn});
      continue;
    }
    const MemKey::Edge& e = key.as_edge();
    // Keys come in (type, source, destination) order: a type's edges are
    // one run, so the map is looked up once per type.
    if (!edge_type || *edge_type != e.edge_type) {
      auto it = in.edges.try_emplace(e.edge_type).first;
      edge_type = &it->first;
      edges = &it->second;
    }
    edges->push_back(FlushEdgeEntry{e.src, e.dst, entry.payload, entry.lsn});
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

  FlushBuildInput input = group_flush_entries(frozen, store, schema, base_manifest.label_dict);

  FlushBuildGate& gate = options.gate ? *options.gate : flush_build_gate();
  auto permit = acquire_flush_build_permit(gate);
  if (!permit) return std::unexpected(failed(std::move(permit).error()));

  runtime::Runtime& rt = pick_runtime(options.runtime);
  VELK_ASSERT(static_cast<bool>(options.build), "flush without a table build");
  // The task owns the permit: it is given back when the build ends, even if
  // nobody waits for the result any more.
  auto task = rt.spawn_blocking([build = options.build, input = std::move(input),
                                 permit = std::move(*permit)]() mutable -> BuildDone {
    auto tables = build(input);
    permit.release();
    return BuildDone{std::move(tables), std::move(input)};
  });
  auto joined = task.try_get();
  if (!joined) {
    return std::unexpected(
        failed(StorageError::invariant(fmt::format("flush SST build task failed: {}", "the task was dropped"))));
  }
  if (!joined->tables) return std::unexpected(failed(std::move(joined->tables).error()));
  std::vector<FlushedSst> tables = std::move(*joined->tables);
  FlushBuildInput built = std::move(joined->input);

  SearchFlushOutput search;
  auto nodes_sst = std::find_if(tables.begin(), tables.end(),
                                [](const FlushedSst& t) { return t.descriptor.kind == SstKind::Nodes; });
  if (nodes_sst != tables.end()) {
    auto staged = flush_search_indexes(schema, base, store, *nodes_sst, built.nodes, SearchStageOptions{&gate, &rt});
    if (!staged) return std::unexpected(failed(std::move(staged).error()));
    search = std::move(*staged);
  }
  built = FlushBuildInput();  // the node list is no longer needed

  std::vector<UploadJob> jobs;
  std::vector<SstDescriptor> descriptors;
  descriptors.reserve(tables.size());
  for (auto& t : tables) {
    descriptors.push_back(std::move(t.descriptor));
    jobs.push_back(upload_flushed_object(store.store, std::move(t.main), &rt));
    if (t.bloom) jobs.push_back(upload_bloom_sidecar(store.store, std::move(*t.bloom), &rt));
    for (auto& s : t.sidecars) jobs.push_back(upload_flushed_object(store.store, std::move(s), &rt));
  }
  for (auto& o : search.objects) jobs.push_back(upload_flushed_object(store.store, std::move(o), &rt));
  tables.clear();
  search.objects.clear();
  if (auto uploaded = run_uploads(std::move(jobs), kFlushUploadsInFlight, &rt); !uploaded) {
    return std::unexpected(failed(std::move(uploaded).error()));
  }

  Manifest next = base_manifest.next_version(writer.writer_id);
  next.schema = schema;
  next.ssts.insert(next.ssts.end(), std::make_move_iterator(descriptors.begin()),
                   std::make_move_iterator(descriptors.end()));
  apply_search_flush(search.changes, next);
  next.wal_segments.clear();
  return publish(std::move(next), store, writer, base);
}

}  // namespace velk
