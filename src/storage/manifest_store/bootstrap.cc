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

namespace {

// Objects of one kind found under a namespace without a pointer.
struct Found {
  const char* what;  // plural noun
  std::size_t count = 0;
  std::string first;

  void add(const ObjectPath& p) {
    if (count++ == 0) first = p.as_str();
  }
};

}  // namespace

StorageResult<void> check_nothing_to_bootstrap_over(const StoreHandle& store) {
  const ObjectPath root = paths::join(store, {});
  const std::string body0 = paths::manifest_body(store, 0).as_str();
  const std::size_t depth = root.parts().size();
  Found wal{"WAL segment(s)"}, bodies{"manifest body(ies)"}, tables{"table object(s)"},
      snapshot{"memtable snapshot(s)"};
  for (auto& item : store.store->list(root)) {
    if (!item) return std::unexpected(StorageError(item.error()));
    const auto parts = item->location.parts();
    if (parts.size() <= depth || !item->location.starts_with_parts(root)) continue;
    const std::string_view top = parts[depth];
    const std::string_view name = parts.back();
    if (top == "wal" && name.ends_with(".wal")) {
      wal.add(item->location);
    } else if (top == "manifest" && parts.size() == depth + 2 && name.starts_with("v") && name.ends_with(".json")) {
      if (item->location.as_str() != body0) bodies.add(item->location);
    } else if (top == "sst") {
      tables.add(item->location);
    } else if (parts.size() == depth + 1 && top == "memtable_snapshot.bin") {
      snapshot.add(item->location);
    }
  }
  std::string held;
  for (const Found* f : {&wal, &bodies, &tables, &snapshot}) {
    if (f->count == 0) continue;
    if (!held.empty()) held += ", ";
    held += fmt::format("{} {} (first {})", f->count, f->what, f->first);
  }
  if (held.empty()) return {};
  return std::unexpected(StorageError::corrupted(
      root.as_str(), fmt::format("no manifest pointer resolves, but the namespace holds {}; its manifest chain is "
                                 "damaged, so it is not opened as a new namespace",
                                 held)));
}

}  // namespace velk::manifest
