// Opening vector index objects for the vector procedures: a missing,
// replaced or damaged object is absent, so that callers fall back to an
// exact computation; other errors end the read.

#include <fmt/format.h>

#include "core/profile.h"
#include "storage/cache_base/cache_key.h"
#include "storage/range_cache/pinned_range_source.h"
#include "storage/range_cache/range_cache.h"
#include "storage/search/segment_footer.h"
#include "storage/search/vector/vector_graph.h"
#include "storage/search/vector/vector_v5_reader.h"
#include "storage/snapshot/object_access.h"
#include "storage/snapshot/snapshot.h"

namespace velk {

namespace {

bool missing_or_damaged(const StorageError& e) { return is_absence_like(e); }

}  // namespace

StorageResult<VectorIndexReader> Snapshot::vector_index_reader(const SstDescriptor& sst,
                                                               const runtime::QueryContext* ctx) const {
  const std::string name = object_path(sst.path);
  // A CacheSet is a handle on the engine's caches; a copy reaches the same ones.
  std::optional<CacheSet> cache_handle = cache_set_;
  CacheSet* cache = cache_handle ? &*cache_handle : nullptr;
  if (cache) {
    if (auto v5 = cache->get_search_artifact<VectorV5Reader>(name, SearchArtifactKind::VectorV5Reader)) return v5;
    if (auto g = cache->get_search_artifact<VectorGraphIndex>(name, SearchArtifactKind::VectorGraph)) return g;
  }
  const auto* stats = std::get_if<KindSpecificStats::VectorGraph>(&sst.kind_specific.value);
  if (!stats) return VectorIndexReader();
  if (ctx && ctx->deadline_passed()) return std::unexpected(StorageError::timeout());
  auto path = ObjectPath::parse(name);
  if (!path) return VectorIndexReader();
  profile::record(search::kObjectOpenCounter, 0);
  auto meta = store_.store->head(*path);
  if (!meta) {
    StorageError e(std::move(meta).error());
    if (missing_or_damaged(e)) return VectorIndexReader();
    return std::unexpected(std::move(e));
  }
  if (meta->size != sst.size_bytes) return VectorIndexReader();
  auto pinned = VELK_TRY(PinnedObjectRangeSource::open(store_.store, *meta));
  auto head = pinned->read_range(0, std::min<uint64_t>(8, meta->size));
  if (!head) {
    if (missing_or_damaged(head.error())) return VectorIndexReader();
    return std::unexpected(head.error());
  }
  const std::string_view magic = head->view();
  if (magic.size() < 8) return VectorIndexReader();
  if (magic == vector_v5::kMagic) {
    auto reader = vector_v5::open(std::make_shared<PinnedRangeSource>(pinned), meta->size);
    if (!reader) {
      if (missing_or_damaged(reader.error())) return VectorIndexReader();
      return std::unexpected(reader.error());
    }
    if (cache) {
      const auto& f = (*reader)->footer;
      uint64_t resident = 0;
      for (const auto& n : f.nodes) resident = byte_codec::saturating_add(resident, 64 + n.codes.size() + 4 * n.children.size());
      resident = byte_codec::saturating_add(resident, 44 * f.pages.size());
      for (const auto& p : f.filter_properties) resident = byte_codec::saturating_add(resident, 24 + p.size());
      // Kept, the reader keeps the pages searches decode, charged as if
      // all were; a reader too large for that is kept without them.
      auto kept = with_decoded_pages(**reader);
      (void)cache->insert_search_artifact(name, SearchArtifactKind::VectorV5Reader, kept,
                                          byte_codec::saturating_add(resident, VectorV5DecodedPages::estimate(f)));
      if (!cache->contains_key(CacheKey::vector_index(name))) {
        kept->decoded->enabled.store(false, std::memory_order_relaxed);
        (void)cache->insert_search_artifact(name, SearchArtifactKind::VectorV5Reader, kept, resident);
      }
      return VectorIndexReader(std::move(kept));
    }
    return VectorIndexReader(*reader);
  }
  if (magic != vector_graph::kMagicV3 && magic != vector_graph::kMagicV4) return VectorIndexReader();
  if (cache) {
    if (auto g = cache->get_search_artifact<VectorGraphIndex>(name, SearchArtifactKind::VectorGraph)) return g;
    const uint64_t estimate = byte_codec::saturating_add(
        name.size() + 192, cache_charge::vector_graph_payload(stats->point_count, stats->dim, sst.size_bytes));
    const uint64_t pool = cache->budgets().search_index;
    if (estimate > pool) {
      if (ctx && ctx->deadline_passed()) return std::unexpected(StorageError::timeout());
      auto again = store_.store->head(*path);
      if (!again) {
        StorageError e(std::move(again).error());
        if (missing_or_damaged(e)) return VectorIndexReader();
        return std::unexpected(std::move(e));
      }
      return std::unexpected(StorageError(StorageError::CacheCapacity{"vector", name, estimate, pool}));
    }
  }
  if (ctx && ctx->deadline_passed()) return std::unexpected(StorageError::timeout());
  auto whole = pinned->read_range(0, meta->size);
  if (!whole) {
    if (missing_or_damaged(whole.error())) return VectorIndexReader();
    return std::unexpected(whole.error());
  }
  const std::string_view body = whole->view();
  auto graph = vector_graph::decode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  if (!graph) return VectorIndexReader();
  auto shared = std::make_shared<const VectorGraphIndex>(std::move(*graph));
  if (cache) {
    auto outcome = cache->insert_search_artifact(
        name, SearchArtifactKind::VectorGraph, shared,
        cache_charge::vector_graph_payload(stats->point_count, stats->dim, sst.size_bytes));
    if (!outcome.accepted) {
      return std::unexpected(StorageError(StorageError::CacheCapacity{"vector", name, outcome.charge, outcome.budget}));
    }
  }
  return VectorIndexReader(std::move(shared));
}

}  // namespace velk
