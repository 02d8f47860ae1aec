#include "storage/lsm/legacy_artifact_rebuilds.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "core/timestamp.h"
#include "storage/lsm_base/compaction_settings.h"
#include "storage/lsm/compaction_task.h"
#include "storage/search_lsm/catalog_signature.h"
#include "storage/store/paths.h"
#include "storage/store/spooled_object.h"

namespace velk {

namespace {

// What one finished build gives the descriptor besides its name.
struct FinishedArtifact {
  SpoolFile file;
  uint64_t length = 0;
  uint64_t row_count = 0;
  KindSpecificStats stats;
  // The first and last node the object holds: readers check the object's
  // footer against them before trusting it as an index's base.
  NodeId min_node;
  NodeId max_node;
};

void remove_artifacts_of(const Manifest& basis, SstKind kind, const std::string& name, PreparedCompaction& out) {
  for (const SstDescriptor& d : basis.ssts) {
    if (d.kind == kind && d.scope == name) out.removed_sst_ids.push_back(d.id);
  }
}

StorageResult<void> upload_artifact(const CompactionContext& ctx, SstKind kind, const std::string& name,
                                    uint32_t level, uint64_t max_lsn, FinishedArtifact artifact,
                                    PreparedCompaction& out) {
  const Uuid id = Uuid::new_v7();
  const bool text = kind == SstKind::TextIndex;
  // The index name is user text: encoded, it can add no path piece of its
  // own. The descriptor keeps it verbatim in `scope`.
  const std::string file = paths::table_file_name(id.to_string(), text ? "text-index" : "vector-graph",
                                                  paths::object_name_part(name), text ? "ft" : "vg");
  SpooledObject obj;
  obj.length = artifact.length;
  obj.files.push_back(std::move(artifact.file));
  VELK_TRY(SpooledObject::upload(*ctx.store.store, paths::sst_level_dir(ctx.store, level, file), std::move(obj),
                                 ctx.runtime));

  SstDescriptor d;
  d.id = id;
  d.kind = kind;
  d.scope = name;
  d.level = level;
  d.path = fmt::format("sst/level{}/{}", level, file);
  d.size_bytes = artifact.length;
  d.row_count = artifact.row_count;
  d.created_at = timestamp::now();
  d.max_lsn = max_lsn;
  d.min_key = artifact.min_node.bytes();
  d.max_key = artifact.max_node.bytes();
  d.kind_specific = std::move(artifact.stats);
  out.new_ssts.push_back(std::move(d));
  return {};
}

std::optional<FinishedArtifact> vector_artifact(std::optional<VectorV5BuildOutput> built) {
  if (!built) return std::nullopt;
  KindSpecificStats::VectorGraph s;
  s.dim = built->dimension;
  s.metric = built->metric;
  s.point_count = built->point_count;
  s.r = built->r;
  s.l_build = built->l_build;
  s.alpha = built->alpha;
  s.entry_medoid = built->root;
  return FinishedArtifact{std::move(built->object), built->object_len, built->point_count, KindSpecificStats{s},
                          built->first_node_id, built->last_node_id};
}

std::optional<FinishedArtifact> text_artifact(std::optional<text_v3::TextV3BuildOutput> built) {
  if (!built) return std::nullopt;
  KindSpecificStats::TextIndex s{built->document_count, built->term_count, built->total_tokens};
  return FinishedArtifact{std::move(built->file), built->length, built->document_count, KindSpecificStats{s},
                          built->min_node_id, built->max_node_id};
}

using Finished = StorageResult<std::optional<FinishedArtifact>>;

// Runs one build's finish on the blocking pool; its artifact, if any,
// replaces every earlier artifact of the index. The build's own error is
// kept apart from a lost task: it only leaves the index without an
// artifact.
template <class F>
StorageResult<void> replace_artifacts(const CompactionContext& ctx, SstKind kind, const std::string& name, F finish,
                                      uint32_t level, uint64_t max_lsn, const Manifest& basis,
                                      PreparedCompaction& out) {
  Finished finished = VELK_TRY(run_compaction_task(
      ctx, [finish = std::move(finish)]() mutable { return StorageResult<Finished>(std::in_place, finish()); }));
  if (finished && *finished) VELK_TRY(upload_artifact(ctx, kind, name, level, max_lsn, std::move(**finished), out));
  remove_artifacts_of(basis, kind, name, out);
  return {};
}

}  // namespace

StorageResult<void> rebuild_legacy_index_artifacts(const CompactionContext& ctx, std::vector<VectorRebuild> vectors,
                                                   std::vector<TextRebuild> texts, uint32_t level, uint64_t max_lsn,
                                                   const Manifest& basis, PreparedCompaction& out) {
  std::vector<std::string> rebuilt_vectors, rebuilt_texts;
  for (VectorRebuild& v : vectors) {
    const VectorBuildSettings settings = vector_build_settings_from_env();
    const VectorV5BuildParams params{settings.page_rows, settings.branch_factor, settings.page_zstd_level};
    VELK_TRY(replace_artifacts(
        ctx, SstKind::VectorGraph, v.descriptor.name,
        [builder = std::move(v.builder), descriptor = v.descriptor, params]() mutable -> Finished {
          return vector_artifact(VELK_TRY(VectorV5ExternalBuilder::finish(std::move(builder), descriptor, params)));
        },
        level, max_lsn, basis, out));
    rebuilt_vectors.push_back(v.descriptor.name);
  }
  for (TextRebuild& t : texts) {
    VELK_TRY(replace_artifacts(
        ctx, SstKind::TextIndex, t.descriptor.name,
        [builder = std::move(t.builder)]() mutable -> Finished {
          return text_artifact(VELK_TRY(text_v3::finish_text_v3(std::move(builder))));
        },
        level, max_lsn, basis, out));
    rebuilt_texts.push_back(t.descriptor.name);
  }

  auto in = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  for (const VectorIndexDescriptor& d : basis.vector_indexes) {
    if (!in(rebuilt_vectors, d.name)) continue;
    out.legacy_index_builds.push_back(SearchIndexBuildState{SstKind::VectorGraph, d.name,
                                                            vector_catalog_signature(basis.schema.labels, d), max_lsn});
  }
  for (const TextIndexDescriptor& d : basis.text_indexes) {
    if (!in(rebuilt_texts, d.name)) continue;
    out.legacy_index_builds.push_back(
        SearchIndexBuildState{SstKind::TextIndex, d.name, text_catalog_signature(d), max_lsn});
  }
  return {};
}

}  // namespace velk
