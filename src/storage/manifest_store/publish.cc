#include "storage/manifest_store/publish.h"

#include <memory>

#include <fmt/format.h>

#include "storage/manifest_store/pointer_resolution.h"
#include "storage/store/paths.h"

namespace velk::manifest {

namespace {

// After a create-only put met another writer's object: fenced when a higher
// epoch now holds the namespace, otherwise a lost race.
StorageError classify_conflict(const StoreHandle& store, const ManifestWriter& writer, std::uint64_t expected,
                               std::optional<std::uint64_t> found) {
  auto current = resolve_pointer(store);
  if (!current) return current.error();
  if (current->manifest.epoch > writer.epoch)
    return StorageError(StorageError::Fenced{writer.epoch, current->manifest.epoch});
  return StorageError(StorageError::ManifestCommitCas{expected, found.value_or(current->pointer.version)});
}

// The body already at the new version's name holds the same manifest value.
StorageResult<bool> same_body(const StoreHandle& store, const ObjectPath& path, std::string_view bytes,
                              const Manifest& next) {
  auto got = store.store->get(path);
  if (!got) {
    if (got.error().is(ObjectStoreError::Kind::NotFound)) return false;
    return std::unexpected(StorageError(got.error()));
  }
  if (got->payload.view() == bytes) return true;
  auto existing = Manifest::from_json(got->payload.view());
  return existing && *existing == next;
}

}  // namespace

bool refusal_is_definite(const ObjectStore& store, const StorageError& cause) {
  if (store.completes_in_process()) return true;
  const auto* e = cause.get_if<ObjectStoreError>();
  if (!e) return true;  // failed before anything was sent
  switch (e->kind) {
    case ObjectStoreError::Kind::AlreadyExists:
    case ObjectStoreError::Kind::Precondition:
    case ObjectStoreError::Kind::NotModified:
    case ObjectStoreError::Kind::InvalidPath:
    case ObjectStoreError::Kind::Unauthenticated:
    case ObjectStoreError::Kind::PermissionDenied:
      return true;
    default:
      return false;
  }
}

StorageResult<PutResult> put_create(const StoreHandle& store, const ObjectPath& path, Bytes bytes) {
  auto put = store.store->put_opts(path, std::move(bytes), PutOptions::create());
  if (!put) return std::unexpected(StorageError(put.error()));
  return std::move(*put);
}

StorageResult<void> write_current_hint(const StoreHandle& store, Bytes bytes) {
  auto put = store.store->put_opts(paths::join(store, paths::kCurrentPointer), std::move(bytes),
                                   PutOptions::overwrite());
  if (!put) return std::unexpected(StorageError(put.error()));
  return {};
}

namespace {

template <typename Encode>
StorageResult<ManifestPointer> write_body_encoded(const StoreHandle& store, const ManifestWriter& writer,
                                                  const ResolvedManifest& base, const Manifest& next,
                                                  Encode&& encode) {
  const Manifest& b = base.manifest;
  if (b.epoch > writer.epoch) return std::unexpected(StorageError(StorageError::Fenced{writer.epoch, b.epoch}));
  // Computed wide so that a base at the top of the range cannot wrap to 0.
  const unsigned __int128 want = static_cast<unsigned __int128>(b.version) + 1;
  if (next.version != want)
    return std::unexpected(
        StorageError::invariant(fmt::format("new manifest version {} must be {} (base + 1)", next.version, want)));
  if (next.epoch < b.epoch)
    return std::unexpected(StorageError::invariant(
        fmt::format("new epoch {} cannot regress below base epoch {}", next.epoch, b.epoch)));

  const ObjectPath path = paths::manifest_body(store, next.version);
  auto json = encode();
  if (!json) return std::unexpected(StorageError(json.error()));
  ManifestPointer pointer{next.version, next.epoch, path.as_str()};

  Bytes bytes(std::move(*json));
  auto put = put_create(store, path, bytes);
  if (put) return pointer;
  if (!put.error().is_already_exists()) return std::unexpected(put.error());

  // A retried write of the very same manifest value is harmless.
  bool same = VELK_TRY(same_body(store, path, bytes.view(), next));
  if (same) return pointer;
  return std::unexpected(classify_conflict(store, writer, base.pointer.version, next.version));
}

}  // namespace

StorageResult<ManifestPointer> write_body(const StoreHandle& store, const ManifestWriter& writer,
                                          const ResolvedManifest& base, const Manifest& next) {
  return write_body_encoded(store, writer, base, next, [&] { return next.to_json(); });
}

StorageResult<ManifestPointer> write_body(const StoreHandle& store, const ManifestWriter& writer,
                                          const ResolvedManifest& base, const Manifest& next,
                                          ManifestEncoder& encoder) {
  return write_body_encoded(store, writer, base, next, [&] { return encoder.encode(next); });
}

StorageResult<ResolvedManifest> swap_pointer(Manifest next, const ManifestPointer& pointer,
                                             const StoreHandle& store, const ManifestWriter& writer,
                                             const ResolvedManifest& base) {
  const ObjectPath path = paths::manifest_pointer(store, pointer.version);
  Bytes bytes(pointer.to_json());
  auto put = put_create(store, path, bytes);
  if (!put) {
    if (!put.error().is_already_exists()) return std::unexpected(put.error());
    return std::unexpected(classify_conflict(store, writer, base.pointer.version, std::nullopt));
  }
  VELK_TRY(write_current_hint(store, bytes));

  ResolvedManifest out;
  out.sst_index = std::make_shared<const SstIndex>(SstIndex::build(next));
  out.pointer = pointer;
  out.manifest = std::move(next);
  out.pointer_e_tag = std::move(put->e_tag);
  out.pointer_version = std::move(put->version);
  return out;
}

StorageResult<ResolvedManifest> publish_version(Manifest next, const StoreHandle& store,
                                                const ManifestWriter& writer, const ResolvedManifest& base) {
  ManifestPointer pointer = VELK_TRY(write_body(store, writer, base, next));
  return swap_pointer(std::move(next), pointer, store, writer, base);
}

StorageResult<ResolvedManifest> publish(Manifest next, const StoreHandle& store, const ManifestWriter& writer,
                                        const ResolvedManifest& base) {
  return publish_version(std::move(next), store, writer, base);
}

}  // namespace velk::manifest
