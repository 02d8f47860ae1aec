#include "storage/manifest_store/bootstrap.h"

#include <memory>

#include <fmt/format.h>

#include "core/timestamp.h"
#include "storage/manifest_store/publish.h"
#include "storage/store/paths.h"

namespace velk::manifest {

Manifest initial_manifest(const Uuid& writer_id) {
  Manifest m;
  m.version = 0;
  m.epoch = 0;
  m.writer_id = writer_id;
  m.created_at = timestamp::now();
  m.schema.version = 0;
  return m;
}

StorageResult<ResolvedManifest> bootstrap(const StoreHandle& store, const Uuid& writer_id) {
  Manifest m = initial_manifest(writer_id);

  const ObjectPath body_path = paths::manifest_body(store, 0);
  auto json = m.to_json();
  if (!json) return std::unexpected(StorageError(json.error()));
  // A body left by an earlier, interrupted bootstrap is taken as it stands.
  if (auto put = put_create(store, body_path, Bytes(std::move(*json))); !put && !put.error().is_already_exists())
    return std::unexpected(put.error());

  ManifestPointer pointer{0, 0, body_path.as_str()};
  const ObjectPath pointer_path = paths::manifest_pointer(store, 0);
  Bytes bytes(pointer.to_json());
  auto put = put_create(store, pointer_path, bytes);
  if (!put) {
    if (put.error().is_already_exists())
      return std::unexpected(StorageError::precondition(fmt::format(
          "namespace '{}' already bootstrapped: pointer {} exists", store.namespace_name, pointer_path.as_str())));
    return std::unexpected(put.error());
  }
  VELK_TRY(write_current_hint(store, bytes));

  ResolvedManifest out;
  out.sst_index = std::make_shared<const SstIndex>(SstIndex::build(m));
  out.pointer = std::move(pointer);
  out.manifest = std::move(m);
  out.pointer_e_tag = std::move(put->e_tag);
  out.pointer_version = std::move(put->version);
  return out;
}

}  // namespace velk::manifest
