#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/text.h"
#include "query/schema/schema_commands.h"
#include "storage/text/text_index_key.h"

namespace velk::query::schema {

namespace {

constexpr uint64_t kDefaultR = 64;
constexpr uint64_t kDefaultLBuild = 128;
constexpr float kDefaultAlpha = 1.2f;
// Far below what the segment formats can hold (2^20 components), so that a
// flush or compaction of any declared index stays within its memory share.
constexpr uint64_t kMaxVectorDimension = 65536;

StorageError refuse(std::string message) { return StorageError::precondition(message); }

std::string join(std::span<const std::string> names, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += sep;
    out += names[i];
  }
  return out;
}

// Removes from the successor every trace of a search index of that name
// and kind, in the order the declarations, builds, LSM states and tables
// are listed.
void remove_search_index(Manifest& m, std::string_view name, bool vector) {
  const SstKind kind = vector ? SstKind::VectorGraph : SstKind::TextIndex;
  const SearchIndexKind lsm_kind = vector ? SearchIndexKind::Vector : SearchIndexKind::Text;
  if (vector) {
    std::erase_if(m.vector_indexes, [&](const auto& d) { return d.name == name; });
  } else {
    std::erase_if(m.text_indexes, [&](const auto& d) { return d.name == name; });
  }
  std::erase_if(m.search_index_builds, [&](const auto& b) { return b.kind == kind && b.name == name; });
  std::erase_if(m.search_lsm, [&](const auto& s) { return s.kind == lsm_kind && s.index_name == name; });
  std::erase_if(m.ssts, [&](const auto& s) { return s.kind == kind && s.scope == name; });
}

}  // namespace

StorageResult<void> check_fencing(const WriterSession& session) {
  const uint64_t current = session.manifest().epoch;
  if (current > session.epoch()) return std::unexpected(StorageError(StorageError::Fenced{session.epoch(), current}));
  return {};
}

std::string_view metric_display_name(VectorMetric metric) {
  switch (metric) {
    case VectorMetric::Cosine:
      return "cosine_similarity";
    case VectorMetric::Dot:
      return "dot_product";
    case VectorMetric::Euclidean:
      return "euclidean_distance";
  }
  return "cosine_similarity";
}

StorageResult<void> create_vector_index(WriterSession& session, const VectorIndexRequest& req) {
  VELK_TRY(check_fencing(session));
  if (req.quantization == VectorQuantization::Int8 && req.metric != VectorMetric::Cosine) {
    return std::unexpected(
        refuse(fmt::format("vector index `{}`: int8 quantization requires metric cosine", text::clip_input(req.name))));
  }
  if (req.dim < 1 || req.dim > kMaxVectorDimension) {
    return std::unexpected(refuse(fmt::format("vector index `{}`: dimension {} is outside 1 to {}",
                                              text::clip_input(req.name), req.dim, kMaxVectorDimension)));
  }
  const float alpha = req.alpha.value_or(kDefaultAlpha);
  // A non-finite alpha cannot be written into the manifest document.
  if (!std::isfinite(alpha)) {
    return std::unexpected(refuse(fmt::format("vector index `{}`: alpha must be a finite number", text::clip_input(req.name))));
  }
  for (const VectorIndexDescriptor& d : session.manifest().vector_indexes) {
    if (d.name == req.name) {
      if (req.if_not_exists) return {};
      return std::unexpected(refuse(fmt::format("a vector index named `{}` already exists", text::clip_input(req.name))));
    }
    if (d.label == req.label && d.property == req.property && d.metric == req.metric) {
      if (req.if_not_exists) return {};
      return std::unexpected(refuse(fmt::format("a vector index on ({}:{}) with metric `{}` already exists: `{}`",
                                                text::clip_input(req.label), text::clip_input(req.property), metric_display_name(req.metric), text::clip_input(d.name))));
    }
  }
  Manifest next = session.manifest().next_version(session.writer_id());
  std::erase_if(next.search_index_builds,
                [&](const auto& b) { return b.kind == SstKind::VectorGraph && b.name == req.name; });
  next.vector_indexes.push_back(VectorIndexDescriptor{req.name, req.label, req.property, req.dim, req.metric,
                                                      req.r.value_or(kDefaultR), req.l_build.value_or(kDefaultLBuild),
                                                      alpha, req.quantization});
  return session.apply_schema_change(std::move(next), SchemaInstall::Create);
}

StorageResult<void> create_text_index(WriterSession& session, std::string_view name, std::string_view label,
                                      std::span<const std::string> properties, bool if_not_exists) {
  VELK_TRY(check_fencing(session));
  TextIndexDescriptor desc = text_index_key(name, label, properties);
  for (const TextIndexDescriptor& d : session.manifest().text_indexes) {
    if (d.name == desc.name) {
      if (if_not_exists) return {};
      return std::unexpected(refuse(fmt::format("a text index named `{}` already exists", text::clip_input(desc.name))));
    }
    if (text_index_matches(d, desc.label, desc.properties)) {
      if (if_not_exists) return {};
      return std::unexpected(refuse(
          fmt::format("a text index on ({}:{}) already exists: `{}`", text::clip_input(desc.label), text::clip_input(join(desc.properties, ",")), text::clip_input(d.name))));
    }
  }
  Manifest next = session.manifest().next_version(session.writer_id());
  std::erase_if(next.search_index_builds,
                [&](const auto& b) { return b.kind == SstKind::TextIndex && b.name == desc.name; });
  next.text_indexes.push_back(std::move(desc));
  return session.apply_schema_change(std::move(next), SchemaInstall::Create);
}

namespace {

template <class Descriptors>
StorageResult<void> drop_search_index(WriterSession& session, const CacheSet& cache, std::string_view name,
                                      bool if_exists, const Descriptors& list, bool vector) {
  VELK_TRY(check_fencing(session));
  const bool found = std::any_of(list.begin(), list.end(), [&](const auto& d) { return d.name == name; });
  if (!found) {
    if (if_exists) return {};
    return std::unexpected(refuse(vector ? fmt::format("no vector index named `{}` exists", text::clip_input(name))
                                         : fmt::format("no text index named `{}` exists", text::clip_input(name))));
  }
  Manifest next = session.manifest().next_version(session.writer_id());
  remove_search_index(next, name, vector);
  VELK_TRY(session.apply_schema_change(std::move(next), SchemaInstall::Drop));
  // The client's own caches may differ from the session's; evict there too.
  CacheSet client_cache = cache;
  const auto& shared = session.caches().cache_set;
  if (!shared || !client_cache.shares_with(*shared)) {
    client_cache.retain_live_paths(session.store(), session.manifest());
  }
  return {};
}

}  // namespace

StorageResult<void> drop_vector_index(WriterSession& session, const CacheSet& cache, std::string_view name,
                                      bool if_exists) {
  return drop_search_index(session, cache, name, if_exists, session.manifest().vector_indexes, true);
}

StorageResult<void> drop_text_index(WriterSession& session, const CacheSet& cache, std::string_view name,
                                    bool if_exists) {
  return drop_search_index(session, cache, name, if_exists, session.manifest().text_indexes, false);
}

}  // namespace velk::query::schema
