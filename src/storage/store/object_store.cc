#include "storage/store/object_store.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"

namespace velk {

Result<std::pair<uint64_t, uint64_t>, std::string> GetRange::resolve(uint64_t size) const {
  switch (kind) {
    case Kind::Bounded:
      if (a > b) return std::unexpected(fmt::format("Range started at {} and ended at {}", a, b));
      if (a == b) return std::pair<uint64_t, uint64_t>{std::min(a, size), std::min(a, size)};
      if (a >= size)
        return std::unexpected(
            fmt::format("Wanted range starting at {}, but object was only {} bytes long", a, size));
      return std::pair<uint64_t, uint64_t>{a, std::min(b, size)};
    case Kind::Offset:
      if (a > size)
        return std::unexpected(
            fmt::format("Wanted range starting at {}, but object was only {} bytes long", a, size));
      return std::pair<uint64_t, uint64_t>{a, size};
    case Kind::Suffix:
      return std::pair<uint64_t, uint64_t>{size - std::min(a, size), size};
  }
  return std::unexpected(std::string("bad range"));
}

ObjectStoreResult<void> ObjectStore::rename(const ObjectPath& from, const ObjectPath& to) {
  VELK_TRY(copy(from, to));
  return delete_object(from);
}

ObjectStoreResult<void> ObjectStore::rename_if_not_exists(const ObjectPath& from, const ObjectPath& to) {
  VELK_TRY(copy_if_not_exists(from, to));
  return delete_object(from);
}

ObjectStoreResult<std::vector<Bytes>> ObjectStore::get_ranges(const ObjectPath& path,
                                                              const std::vector<GetRange>& ranges) {
  std::vector<Bytes> out;
  out.reserve(ranges.size());
  for (const auto& r : ranges) out.push_back(VELK_TRY(get_range(path, r)));
  return out;
}

std::vector<ObjectStoreResult<ObjectMeta>> ObjectStore::list_with_offset(const ObjectPath& prefix,
                                                                         const ObjectPath& offset) {
  auto all = list(prefix);
  std::vector<ObjectStoreResult<ObjectMeta>> out;
  for (auto& item : all) {
    if (item && !(item->location.as_str() > offset.as_str())) continue;
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<ObjectStoreResult<ObjectPath>> ObjectStore::delete_many(const std::vector<ObjectPath>& paths) {
  std::vector<ObjectStoreResult<ObjectPath>> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    auto r = delete_object(p);
    if (r)
      out.emplace_back(p);
    else
      out.emplace_back(std::unexpected(std::move(r).error()));
  }
  return out;
}

ObjectStoreResult<Bytes> ObjectStore::get_range(const ObjectPath& path, GetRange range) {
  GetOptions opts;
  opts.range = range;
  auto r = VELK_TRY(get_opts(path, opts));
  return std::move(r.payload);
}

ObjectStoreResult<ObjectMeta> ObjectStore::head(const ObjectPath& path) {
  GetOptions opts;
  opts.head = true;
  auto r = VELK_TRY(get_opts(path, opts));
  return std::move(r.meta);
}

ObjectStoreResult<std::vector<ObjectMeta>> ObjectStore::list_all(const ObjectPath& prefix) {
  std::vector<ObjectMeta> out;
  for (auto& item : list(prefix)) {
    if (!item) return std::unexpected(std::move(item).error());
    out.push_back(std::move(*item));
  }
  return out;
}

ListResult group_by_delimiter(const ObjectPath& prefix, const std::vector<ObjectMeta>& sorted_objects) {
  ListResult out;
  const size_t skip = prefix.empty() ? 0 : prefix.as_str().size() + 1;
  for (const auto& meta : sorted_objects) {
    if (!meta.location.starts_with_parts(prefix) || meta.location.as_str().size() <= skip) continue;
    std::string_view rest = std::string_view(meta.location.as_str()).substr(skip);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) {
      out.objects.push_back(meta);
      continue;
    }
    auto common = ObjectPath::parse(meta.location.as_str().substr(0, skip + slash));
    if (common) out.common_prefixes.push_back(std::move(*common));
  }
  std::sort(out.common_prefixes.begin(), out.common_prefixes.end());
  out.common_prefixes.erase(std::unique(out.common_prefixes.begin(), out.common_prefixes.end()),
                            out.common_prefixes.end());
  return out;
}

std::string debug_optional(const std::optional<std::string>& v) {
  if (!v) return "None";
  std::string out = "Some(";
  text::append_debug_quoted(out, *v);
  out.push_back(')');
  return out;
}

std::string cas_failed_message(const UpdateVersion& expected, const std::optional<std::string>& found_e_tag,
                               const std::optional<std::string>& found_version) {
  return fmt::format("CAS failed: expected e_tag={} version={}, found e_tag={} version={}",
                     debug_optional(expected.e_tag), debug_optional(expected.version), debug_optional(found_e_tag),
                     debug_optional(found_version));
}

}  // namespace velk
