#include "storage/manifest_store/claim.h"

#include <limits>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "core/checksum.h"
#include "storage/manifest_store/bootstrap.h"
#include "storage/manifest_store/pointer_resolution.h"
#include "storage/manifest_store/publish.h"
#include "storage/store/paths.h"
#include "storage/wal/wal_segment.h"

namespace velk::manifest {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMinPropertyPagesBytes = 272;

std::uint64_t saturating_inc(std::uint64_t v) { return v == kMaxU64 ? v : v + 1; }

// Whether an object exists under the namespace root at a stored relative
// path; its size when it does.
StorageResult<std::optional<std::uint64_t>> object_size(const StoreHandle& store, std::string_view relative) {
  auto head = store.store->head(paths::join(store, {relative}));
  if (head) return std::optional<std::uint64_t>(head->size);
  if (head.error().is(ObjectStoreError::Kind::NotFound)) return std::optional<std::uint64_t>();
  return std::unexpected(StorageError(head.error()));
}

// Everything the body references beyond the current version is in the store.
StorageResult<bool> tables_complete(const StoreHandle& store, const Manifest& body, const Manifest& cur) {
  std::unordered_set<std::string_view> known;
  for (const SstDescriptor& s : cur.ssts) known.insert(s.path);
  for (const SstDescriptor& s : body.ssts) {
    if (known.contains(s.path)) continue;
    auto size = VELK_TRY(object_size(store, s.path));
    if (!size) return false;
    if (!s.node_locator || !s.node_locator->property_pages) continue;
    const NodePropertyPagesDescriptor& pp = *s.node_locator->property_pages;
    if (s.kind != SstKind::Nodes || pp.id != s.id || pp.parent_sst_id != s.id || pp.node_count != s.row_count ||
        pp.size_bytes < kMinPropertyPagesBytes)
      return false;
    auto pages = VELK_TRY(object_size(store, pp.path));
    if (!pages || *pages != pp.size_bytes) return false;
  }
  return true;
}

StorageResult<bool> wal_complete(const StoreHandle& store, const Manifest& body, const Manifest& cur) {
  std::unordered_set<std::uint64_t> known;
  for (const WalSegmentDescriptor& w : cur.wal_segments) known.insert(w.seq);
  for (const WalSegmentDescriptor& w : body.wal_segments) {
    if (known.contains(w.seq)) continue;
    const ObjectPath path = paths::wal_segment(store, w.seq);
    if (w.path != path.as_str()) return false;
    auto got = store.store->get(path);
    if (!got) {
      if (!got.error().is(ObjectStoreError::Kind::NotFound)) return std::unexpected(StorageError(got.error()));
      // Take the name, so that a writer still on its way cannot publish this
      // body's segment after we decided it is missing.
      std::string empty = VELK_TRY(wal::encode_segment({}));
      auto put = put_create(store, path, Bytes(std::move(empty)));
      if (put) return false;
      if (!put.error().is_already_exists()) return std::unexpected(put.error());
      got = store.store->get(path);
      if (!got) return std::unexpected(StorageError(got.error()));
    }
    const Bytes& bytes = got->payload;
    if (!w.xxh3 || *w.xxh3 != checksum::xxh3_64(bytes.view())) return false;
    auto segment = wal::decode_segment(w.seq, bytes);
    if (!segment || segment->records.empty() || segment->records.back().lsn != w.last_lsn) return false;
  }
  return true;
}

// The body one version above `cur` whose pointer was never created: adopted
// when complete, deleted otherwise. Returning means "retry the claim".
StorageResult<void> check_orphan(const StoreHandle& store, const ResolvedManifest& cur, std::uint64_t w) {
  auto head = store.store->head(paths::manifest_pointer(store, w));
  if (head) return {};  // another writer advanced meanwhile
  if (!head.error().is(ObjectStoreError::Kind::NotFound)) return std::unexpected(StorageError(head.error()));

  const ObjectPath body_path = paths::manifest_body(store, w);
  auto got = store.store->get(body_path);
  if (!got) {
    if (got.error().is(ObjectStoreError::Kind::NotFound)) return {};
    return std::unexpected(StorageError(got.error()));
  }

  auto body = Manifest::from_json(got->payload.view());
  bool complete = body && body->version == w && body->epoch >= cur.manifest.epoch;
  if (complete) complete = VELK_TRY(tables_complete(store, *body, cur.manifest));
  if (complete) complete = VELK_TRY(wal_complete(store, *body, cur.manifest));

  if (complete) {
    ManifestPointer pointer{w, body->epoch, body_path.as_str()};
    Bytes bytes(pointer.to_json());
    auto put = put_create(store, paths::manifest_pointer(store, w), bytes);
    if (put) {
      VELK_TRY(write_current_hint(store, bytes));
    } else if (!put.error().is_already_exists()) {
      return std::unexpected(put.error());
    }
    return {};
  }

  auto del = store.store->delete_object(body_path);
  if (!del && !del.error().is(ObjectStoreError::Kind::NotFound)) return std::unexpected(StorageError(del.error()));
  return {};
}

}  // namespace

StorageResult<ClaimedManifest> load(const StoreHandle& store) {
  std::optional<std::uint64_t> last_seen;
  std::uint32_t same_losses = 0;
  std::uint32_t orphan_checks = 0;
  for (;;) {
    ResolvedManifest cur = VELK_TRY(resolve_pointer(store));
    const std::uint64_t old_epoch = cur.manifest.epoch;
    Manifest next = cur.manifest.next_version(Uuid::new_v7());
    next.epoch = saturating_inc(old_epoch);
    const Uuid session_id = Uuid::new_v7();

    // The claim publishes with the epoch it replaces.
    auto published = publish(std::move(next), store, ManifestWriter{session_id, old_epoch}, cur);
    if (published) {
      const std::uint64_t epoch = published->manifest.epoch;
      return ClaimedManifest{std::move(*published), session_id, epoch};
    }
    if (published.error().kind() != StorageError::Kind::ManifestCommitCas) return std::unexpected(published.error());

    const std::uint64_t v = cur.pointer.version;
    if (!last_seen || *last_seen != v) {
      last_seen = v;
      same_losses = 0;
      continue;
    }
    if (++same_losses < kLossesBeforeOrphanCheck) continue;
    if (orphan_checks >= kMaxOrphanChecks)
      return std::unexpected(StorageError(StorageError::OrphanManifestBody{saturating_inc(v)}));
    ++orphan_checks;
    VELK_TRY(check_orphan(store, cur, saturating_inc(v)));
    same_losses = 0;
  }
}

StorageResult<ClaimedManifest> open_namespace(const StoreHandle& store) {
  auto resolved = resolve_pointer(store);
  if (resolved) return load(store);
  if (!namespace_is_new(resolved.error())) return std::unexpected(resolved.error());
  VELK_TRY(check_nothing_to_bootstrap_over(store));
  // The bootstrap manifest keeps an id of its own; the session publishes
  // under a second one.
  ResolvedManifest boot = VELK_TRY(bootstrap(store, Uuid::new_v7()));
  const std::uint64_t epoch = boot.manifest.epoch;
  return ClaimedManifest{std::move(boot), Uuid::new_v7(), epoch};
}

}  // namespace velk::manifest
