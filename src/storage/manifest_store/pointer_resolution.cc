#include "storage/manifest_store/pointer_resolution.h"

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "storage/store/paths.h"

namespace velk::manifest {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_inc(std::uint64_t v) { return v == kMaxU64 ? v : v + 1; }

StorageResult<Bytes> get_whole(const StoreHandle& store, const ObjectPath& path, GetResult* meta_out = nullptr) {
  auto got = store.store->get(path);
  if (!got) return std::unexpected(StorageError(got.error()));
  Bytes bytes = got->payload;
  if (meta_out) *meta_out = std::move(*got);
  return bytes;
}

}  // namespace

std::optional<std::uint64_t> parse_pointer_file_name(std::string_view segment) {
  constexpr std::string_view kSuffix = ".json";
  if (segment.size() < 6 || segment.front() != 'p' || !segment.ends_with(kSuffix)) return std::nullopt;
  std::string_view digits = segment.substr(1, segment.size() - 1 - kSuffix.size());
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    if (v > (kMaxU64 >> 4)) return std::nullopt;
    v = (v << 4) | d;
  }
  return v;
}

ObjectPath body_path_of(const ManifestPointer& pointer) {
  std::string cleaned;
  std::string_view text = pointer.manifest_path;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    if (slash > start) {
      if (!cleaned.empty()) cleaned += '/';
      cleaned.append(text.substr(start, slash - start));
    }
    start = slash + 1;
  }
  // The text is normally a path this store wrote (already encoded); anything
  // else is taken as raw parts.
  if (auto parsed = ObjectPath::parse(cleaned)) return *parsed;
  return ObjectPath::from_text(cleaned);
}

bool namespace_is_new(const StorageError& resolve_error) { return resolve_error.is_not_found(); }

StorageResult<ResolvedManifest> resolve_pointer(const StoreHandle& store) {
  // 1. The newest pointer the listing shows.
  std::optional<std::uint64_t> start;
  for (auto& item : store.store->list(paths::join(store, {"manifest", "pointer"}))) {
    if (!item) return std::unexpected(StorageError(item.error()));
    std::string_view segment = item->location.filename();
    if (auto v = parse_pointer_file_name(segment)) start = start ? std::max(*start, *v) : *v;
  }

  // 2. Stores whose listing shows nothing: pointer 0, then the hint.
  const ObjectPath hint_path = paths::join(store, paths::kCurrentPointer);
  std::optional<ObjectStoreError> p0_head_error;
  if (!start) {
    auto p0 = store.store->head(paths::manifest_pointer(store, 0));
    if (p0) {
      start = 0;
    } else {
      if (!p0.error().is(ObjectStoreError::Kind::NotFound)) p0_head_error = p0.error();
      if (auto hint = store.store->get(hint_path)) {
        if (auto ptr = ManifestPointer::from_json(hint->payload.view())) {
          if (store.store->head(paths::manifest_pointer(store, ptr->version))) start = ptr->version;
        }
      }
    }
  }

  // 3. Pointers the listing has not shown yet.
  ObjectPath pointer_path = hint_path;
  if (start) {
    std::uint64_t s = *start;
    std::uint64_t found = 0;
    for (;;) {
      auto probe = store.store->head(paths::manifest_pointer(store, saturating_inc(s)));
      if (!probe) {
        if (probe.error().is(ObjectStoreError::Kind::NotFound)) break;
        return std::unexpected(StorageError(probe.error()));
      }
      s = saturating_inc(s);
      if (++found >= kMaxPointerProbes) return std::unexpected(StorageError(StorageError::PointerResolveStale{}));
    }
    pointer_path = paths::manifest_pointer(store, s);
  }

  // 4, 5. Read the pointer (or, with no start version, the hint itself).
  GetResult pointer_meta;
  auto pointer_bytes = get_whole(store, pointer_path, &pointer_meta);
  if (!pointer_bytes) {
    if (pointer_bytes.error().is_not_found()) {
      // Pointers are never removed: one that was seen and is gone means the
      // namespace was damaged, which must not pass for a new namespace.
      if (start)
        return std::unexpected(
            StorageError::corrupted(pointer_path.as_str(), "manifest pointer vanished after it was found"));
      // A failed HEAD of pointer 0 leaves it open whether the namespace is new.
      if (p0_head_error) return std::unexpected(StorageError(*p0_head_error));
    }
    return std::unexpected(pointer_bytes.error());
  }
  auto pointer = ManifestPointer::from_json(pointer_bytes->view());
  if (!pointer) return std::unexpected(StorageError(pointer.error()));

  // 6. The body it names.
  const ObjectPath body_path = body_path_of(*pointer);
  auto body_bytes = get_whole(store, body_path);
  if (!body_bytes) {
    if (body_bytes.error().is_not_found())
      return std::unexpected(StorageError::corrupted(
          body_path.as_str(), fmt::format("manifest body named by pointer version {} is missing", pointer->version)));
    return std::unexpected(body_bytes.error());
  }
  auto manifest = Manifest::from_json(body_bytes->view());
  if (!manifest) return std::unexpected(StorageError(manifest.error()));

  // 7.
  if (manifest->version != pointer->version)
    return std::unexpected(StorageError::corrupted(
        body_path.as_str(),
        fmt::format("manifest version {} does not match pointer version {}", manifest->version, pointer->version)));

  // 8.
  ResolvedManifest out;
  out.sst_index = std::make_shared<const SstIndex>(SstIndex::build(*manifest));
  out.pointer = std::move(*pointer);
  out.manifest = std::move(*manifest);
  out.pointer_e_tag = std::move(pointer_meta.meta.e_tag);
  out.pointer_version = std::move(pointer_meta.meta.version);
  return out;
}

}  // namespace velk::manifest
