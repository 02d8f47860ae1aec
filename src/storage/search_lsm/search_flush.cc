#include "storage/search_lsm/search_flush.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "storage/search_lsm/catalog_signature.h"
#include "storage/search_lsm/legacy_adoption.h"
#include "storage/search_lsm/search_index_helpers.h"
#include "storage/search_lsm/search_index_objects.h"
#include "storage/search_lsm/search_lsm_settings.h"
#include "storage/snapshot/object_access.h"
#include "storage/store/paths.h"

namespace velk::search_lsm {

namespace {

constexpr char kTextMagic[] = "VELKFT03";
constexpr char kVectorMagic[] = "VIDUZE05";
constexpr uint64_t kMagicLen = 8;

SstKind index_sst_kind(SearchLsmKind kind) {
  return kind == SearchLsmKind::Text ? SstKind::TextIndex : SstKind::VectorGraph;
}

bool is_index_sst(const SstDescriptor& d, SearchLsmKind kind, std::string_view name) {
  return d.kind == index_sst_kind(kind) && d.scope == name;
}

// Whether the manifest's own records let (kind, name) adopt `artifact`: it
// is at least as new as every Nodes table, and a whole-index build record
// of the current declaration reaches that far.
bool adoption_records_hold(const Manifest& m, SearchLsmKind kind, std::string_view name,
                           const SstDescriptor& artifact) {
  uint64_t newest = 0;
  for (const SstDescriptor& d : m.ssts) {
    if (d.kind == SstKind::Nodes) newest = std::max(newest, d.max_lsn);
  }
  if (newest == 0 || artifact.max_lsn < newest) return false;
  const auto identity = find_search_index_descriptor(m, name, kind);
  if (!identity) return false;
  for (const SearchIndexBuildState& b : m.search_index_builds) {
    if (b.kind != index_sst_kind(kind) || b.name != name || b.max_node_lsn < newest) continue;
    if (b.catalog_signature == identity->catalog_signature || b.catalog_signature == identity->descriptor_json) {
      return true;
    }
  }
  return false;
}

// Whether the artifact's object starts with its format's magic. Missing or
// damaged objects answer false like a wrong magic: adoption is then simply
// not possible, and the flush goes on with a fresh generation. Only reads
// that could not be carried out (time-outs, transport, permissions) fail.
StorageResult<bool> artifact_has_magic(const StoreHandle& store, const SstDescriptor& artifact, SearchLsmKind kind) {
  if (artifact.size_bytes < kMagicLen) return false;
  auto bytes = store.store->get_range(search_object_path(store, artifact), GetRange::bounded(0, kMagicLen));
  if (!bytes) {
    StorageError e(std::move(bytes).error());
    if (is_absence_like(e)) return false;
    return std::unexpected(std::move(e));
  }
  const char* magic = kind == SearchLsmKind::Text ? kTextMagic : kVectorMagic;
  return bytes->size() == kMagicLen && std::memcmp(bytes->data(), magic, kMagicLen) == 0;
}

SearchLsmState fresh_state(const Manifest& m, SearchLsmKind kind, std::string_view name, std::string signature) {
  SearchLsmState s;
  s.index_name = std::string(name);
  s.kind = kind;
  s.catalog_signature = std::move(signature);
  s.generation_id = Uuid::new_v7();
  s.next_event_seq = 0;
  // Over existing data the generation lacks what earlier flushes wrote
  // until a compaction rebuilds its base.
  const bool has_data = std::any_of(m.ssts.begin(), m.ssts.end(), [&](const SstDescriptor& d) {
    return d.kind == SstKind::Nodes || is_index_sst(d, kind, name);
  });
  s.status = has_data ? SearchLsmStatus::Building : SearchLsmStatus::Active;
  return s;
}

// The descriptor of a delta artifact.
SstDescriptor delta_descriptor(const SearchFlushItem& item, const SearchSegmentRef& segment, std::string path,
                               uint64_t size, const NodeId& min_id, const NodeId& max_id, uint64_t live_tokens) {
  KindSpecificStats stats;
  if (item.kind == SearchLsmKind::Text) {
    stats = KindSpecificStats{KindSpecificStats::TextIndex{segment.live_payload_count, 0, live_tokens}};
  } else {
    stats = paths::vector_segment_stats(std::get<search::VectorFlushIndex>(item.entry.index).descriptor,
                                        segment.live_payload_count);
  }
  return paths::search_segment_descriptor(item.kind, item.index_name, segment, 0, std::move(path), size, min_id,
                                          max_id, std::move(stats));
}

std::string delta_file_name(const SearchFlushItem& item, const SearchSegmentRef& segment) {
  return paths::search_object_file_name(segment.sst_id, item.kind, item.index_name,
                                        item.kind == SearchLsmKind::Text ? "ft4" : "vg6");
}

// A finished builder's artifact in one shape for both kinds.
}  // namespace

StorageResult<std::optional<FinishedDelta>> finish_search_flush_builder(search::SearchFlushEntry& entry) {
  if (auto* v = std::get_if<search::VectorFlushIndex>(&entry.index)) {
    auto out = VELK_TRY(std::move(v->builder).finish());
    if (!out) return std::optional<FinishedDelta>();
    return FinishedDelta{std::move(out->segment), std::move(out->file), out->length, out->min_node_id,
                         out->max_node_id};
  }
  auto& t = std::get<search::TextFlushIndex>(entry.index);
  auto out = VELK_TRY(std::move(t.builder).finish());
  if (!out) return std::optional<FinishedDelta>();
  return FinishedDelta{std::move(out->segment), std::move(out->file), out->length, out->min_node_id, out->max_node_id};
}

namespace {

uint64_t live_token_total(const search::SearchFlushEntry& entry) {
  if (const auto* t = std::get_if<search::TextFlushIndex>(&entry.index)) return t->live_token_count;
  return 0;
}

}  // namespace

StorageResult<SearchLsmState> prepare_search_flush(const Manifest& manifest, SearchLsmKind kind,
                                                   std::string_view index_name, bool reuse, std::set<Uuid>& retire,
                                                   const StoreHandle& store) {
  auto signature = search_lsm_catalog_signature(manifest, kind, index_name);
  if (!signature) {
    return std::unexpected(StorageError::precondition(
        fmt::format("search catalog identity for '{}' is missing or ambiguous", index_name)));
  }
  std::vector<const SearchLsmState*> committed;
  for (const SearchLsmState& s : manifest.search_lsm) {
    if (s.kind == kind && s.index_name == index_name) committed.push_back(&s);
  }
  if (reuse && committed.size() == 1 && committed[0]->catalog_signature == *signature) return *committed[0];

  // Whatever replaces the committed states makes their barriers obsolete.
  for (const SearchLsmState* s : committed) {
    if (s->compat_barrier_sst_id) retire.insert(*s->compat_barrier_sst_id);
  }
  const SstDescriptor* artifact = nullptr;
  size_t artifacts = 0;
  for (const SstDescriptor& d : manifest.ssts) {
    if (!is_index_sst(d, kind, index_name)) continue;
    if (d.is_compat_barrier()) {
      retire.insert(d.id);
    } else if (artifacts++ == 0) {
      artifact = &d;
    }
  }

  if (artifacts == 1 && adoption_records_hold(manifest, kind, index_name, *artifact) &&
      VELK_TRY(artifact_has_magic(store, *artifact, kind))) {
    auto adopted =
        register_legacy_search_base(manifest, kind, index_name, artifact->id, Uuid::new_v7(), Uuid::new_v7());
    if (!adopted) {
      return std::unexpected(
          StorageError::precondition(fmt::format("legacy search adoption failed: {}", adopted.error().to_string())));
    }
    return std::move(*adopted);
  }
  return fresh_state(manifest, kind, index_name, std::move(*signature));
}

namespace {

ObjectPath delta_object_path(const SearchFlushItem& item, const SearchSegmentRef& segment, const StoreHandle& store) {
  return paths::sst_level_dir(store, 0, delta_file_name(item, segment));
}

}  // namespace

std::vector<PendingUpload> take_delta_uploads(const std::vector<SearchFlushItem>& items,
                                              std::vector<FinishedSearchDelta>& finishes, const StoreHandle& store) {
  std::vector<PendingUpload> out;
  for (size_t i = 0; i < items.size() && i < finishes.size(); ++i) {
    if (!finishes[i] || !*finishes[i] || (*finishes[i])->taken) continue;
    FinishedDelta& d = **finishes[i];
    SpooledObject object;
    object.files.push_back(std::move(d.file));
    object.length = d.length;
    out.push_back(PendingUpload::of(delta_object_path(items[i], d.segment, store),
                                    ObjectPayload::spooled(std::move(object))));
    d.taken = true;
  }
  return out;
}

StorageResult<SearchFlushOutput> build_search_flush_deltas(std::vector<SearchFlushItem> items, uint64_t max_segments,
                                                           std::set<Uuid> retire, const SstDescriptor& nodes_sst,
                                                           const StoreHandle& store) {
  return record_search_flush_deltas(std::move(items), {}, max_segments, std::move(retire), nodes_sst, store);
}

StorageResult<SearchFlushOutput> record_search_flush_deltas(std::vector<SearchFlushItem> items,
                                                            std::vector<FinishedSearchDelta> finishes,
                                                            uint64_t max_segments, std::set<Uuid> retire,
                                                            const SstDescriptor& nodes_sst, const StoreHandle& store) {
  if (!finishes.empty() && finishes.size() != items.size()) {
    return std::unexpected(StorageError::invariant("search flush finishes disagree with its items"));
  }
  SearchFlushOutput out;
  for (size_t i = 0; i < items.size(); ++i) {
    SearchFlushItem& item = items[i];
    auto finished = VELK_TRY(finishes.empty() ? finish_search_flush_builder(item.entry) : std::move(finishes[i]));
    SearchLsmState state = std::move(item.state);
    CoverageDisposition disposition{CoverageDisposition::Segment{}};
    if (!finished) {
      uint64_t digest = item.entry.classification.digest();
      if (digest == 0) digest = 1;
      state.proven_empty_event_ranges.push_back(item.events);
      disposition = CoverageDisposition{CoverageDisposition::ProvenEmpty{1, digest}};
    } else {
      if (state.segments.size() >= max_segments) {
        return std::unexpected(StorageError::precondition(fmt::format(
            "search index '{}' has {} active segments and {}={}; compact it before flushing another delta",
            item.index_name, state.segments.size(), kMaxSegmentsVar, max_segments)));
      }
      const SearchSegmentRef& segment = finished->segment;
      const std::string file = delta_file_name(item, segment);
      out.new_ssts.push_back(delta_descriptor(item, segment, fmt::format("sst/level{}/{}", 0, file), finished->length,
                                              finished->min_id, finished->max_id, live_token_total(item.entry)));
      if (!finished->taken) {
        SpooledObject object;
        object.files.push_back(std::move(finished->file));
        object.length = finished->length;
        out.uploads.push_back(
            PendingUpload::of(paths::sst_level_dir(store, 0, file), ObjectPayload::spooled(std::move(object))));
      }
      state.segments.push_back(std::move(finished->segment));
    }
    paths::SearchIndexObjectsOutput barrier;
    VELK_TRY(paths::search_index_objects(std::move(state), item.events.start, item.events.end, std::move(disposition),
                                         nodes_sst, store, barrier));
    for (auto& b : barrier.uploads) {
      SharedBuffer bytes(b.bytes, std::span<const uint8_t>(b.bytes->data(), b.bytes->size()));
      out.uploads.push_back(PendingUpload::of(std::move(b.path), ObjectPayload::shared(std::move(bytes))));
    }
    std::move(barrier.new_ssts.begin(), barrier.new_ssts.end(), std::back_inserter(out.new_ssts));
    std::move(barrier.states.begin(), barrier.states.end(), std::back_inserter(out.states));
    retire.merge(barrier.retired_sst_ids);
  }
  out.retired = std::move(retire);
  return out;
}

}  // namespace velk::search_lsm
