#include "storage/search_lsm/text_index_loading.h"

#include <cstring>

#include "core/byte_codec.h"
#include "storage/cache_base/cache_key.h"
#include "storage/range_cache/pinned_range_source.h"
#include "storage/range_cache/range_cache.h"
#include "storage/snapshot/snapshot.h"

namespace velk::text_index {

namespace {

using Loaded = std::optional<TextIndexArtifact>;

// Missing or damaged: loading answers nothing instead of failing.
bool declines(const StorageError& e) {
  return e.is_not_found() || e.kind() == StorageError::Kind::Corrupted || e.kind() == StorageError::Kind::Invariant;
}

// What a ranged reader keeps resident: its footer's directory.
uint64_t ranged_payload(const text_v3::TextV3Reader& r) {
  uint64_t bytes = 256;
  for (const auto& d : r.footer.dictionary_blocks) {
    bytes = byte_codec::saturating_add(bytes, 64 + d.first_term.size() + d.last_term.size());
  }
  return bytes;
}

std::optional<TextIndexArtifact> cached(const CacheSet& cache, std::string_view path, bool ranged_first) {
  if (ranged_first) {
    if (auto r = cache.get_search_artifact<text_v3::TextV3Reader>(path, SearchArtifactKind::TextV3Dictionary)) {
      return TextIndexArtifact{std::move(r)};
    }
  }
  if (auto m = cache.get_search_artifact<InMemoryTextIndex>(path, SearchArtifactKind::TextV3Index)) {
    return TextIndexArtifact{std::move(m)};
  }
  return std::nullopt;
}

}  // namespace

const InMemoryTextIndex* TextIndexArtifact::in_memory() const {
  const auto* p = std::get_if<std::shared_ptr<const InMemoryTextIndex>>(&value);
  return p ? p->get() : nullptr;
}

const text_v3::TextV3Reader* TextIndexArtifact::ranged() const {
  const auto* p = std::get_if<std::shared_ptr<const text_v3::TextV3Reader>>(&value);
  return p ? p->get() : nullptr;
}

StorageResult<Loaded> load_legacy(const Snapshot& snapshot, const SstDescriptor& sst, std::string_view path,
                                  const runtime::QueryContext* ctx) {
  // A handle: copies reach the same caches.
  std::optional<CacheSet> cache = snapshot.cache_set();
  if (cache) {
    if (auto hit = cached(*cache, path, true)) return hit;
  }
  const auto* stats = std::get_if<KindSpecificStats::TextIndex>(&sst.kind_specific.value);
  if (!stats) return Loaded();
  if (ctx && ctx->deadline_passed()) return std::unexpected(StorageError::timeout());

  const std::shared_ptr<ObjectStore>& store = snapshot.store().store;
  auto meta = store->head(ObjectPath::from_text(path));
  if (!meta) {
    if (meta.error().kind == ObjectStoreError::Kind::NotFound) return Loaded();
    return std::unexpected(StorageError(std::move(meta).error()));
  }
  if (meta->size != sst.size_bytes) return Loaded();
  const uint64_t size = meta->size;
  auto pinned = VELK_TRY(PinnedObjectRangeSource::open(store, std::move(*meta)));
  auto source = std::make_shared<PinnedRangeSource>(std::move(pinned));

  auto magic = source->read_range(0, 8);
  if (!magic) {
    if (declines(magic.error())) return Loaded();
    return std::unexpected(std::move(magic).error());
  }
  if (magic->size() != 8) return Loaded();
  const std::string_view head = magic->view();

  if (head == text_v3::kMagic) {
    auto reader = text_v3::open_ranged(source, size);
    if (!reader) {
      if (declines(reader.error())) return Loaded();
      return std::unexpected(std::move(reader).error());
    }
    // A refused insert only means the next search opens the object again.
    if (cache) cache->insert_search_artifact(std::string(path), SearchArtifactKind::TextV3Dictionary, *reader,
                                             ranged_payload(**reader));
    return Loaded(TextIndexArtifact{std::move(*reader)});
  }
  if (head != "VELKFT02") return Loaded();

  if (cache) {
    if (auto hit = cached(*cache, path, false)) return hit;
    // Refuse before downloading what the cache could never hold.
    const uint64_t estimate = cache_charge::entry(CacheKey::Kind::TextIndex, path.size(),
                                                  cache_charge::text_handle_payload(stats->doc_count, sst.size_bytes));
    const uint64_t pool = cache->budgets().search_index;
    if (estimate > pool) {
      // The over-budget insert stores nothing and counts the refusal.
      cache->insert_search_artifact<InMemoryTextIndex>(
          std::string(path), SearchArtifactKind::TextV3Index, nullptr,
          cache_charge::text_handle_payload(stats->doc_count, sst.size_bytes));
      if (VELK_TRY(snapshot.object_exists_within_deadline(path, ctx))) {
        return std::unexpected(StorageError(StorageError::CacheCapacity{"full-text", std::string(path), estimate, pool}));
      }
      return Loaded();
    }
  }
  auto body = VELK_TRY(snapshot.get_optional_object_within_deadline(sst, ctx));
  if (!body) return Loaded();
  auto decoded = decode_legacy_body(body->view());
  if (!decoded) return Loaded();
  auto index = std::make_shared<const InMemoryTextIndex>(std::move(*decoded));
  if (cache) {
    // Over the pool: refused and counted by the cache; used uncached.
    cache->insert_search_artifact(std::string(path), SearchArtifactKind::TextV3Index, index,
                                  cache_charge::text_handle_payload(index->document_count, body->size()));
  }
  return Loaded(TextIndexArtifact{std::move(index)});
}

}  // namespace velk::text_index
