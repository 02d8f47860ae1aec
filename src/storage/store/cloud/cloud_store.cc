#include "storage/store/cloud/cloud_store.h"

#include <algorithm>

namespace velk::cloud {

std::vector<ObjectStoreResult<ObjectMeta>> CloudStore::list(const ObjectPath& prefix) {
  std::vector<ObjectStoreResult<ObjectMeta>> out;
  list_pages(prefix, std::nullopt, false, out, nullptr);
  return out;
}

ObjectStoreResult<ListResult> CloudStore::list_with_delimiter(const ObjectPath& prefix) {
  std::vector<ObjectStoreResult<ObjectMeta>> items;
  ListResult out;
  list_pages(prefix, std::nullopt, true, items, &out.common_prefixes);
  for (auto& item : items) {
    if (!item) return std::unexpected(std::move(item).error());
    out.objects.push_back(std::move(*item));
  }
  return out;
}

std::vector<ObjectStoreResult<ObjectMeta>> CloudStore::list_after(const ObjectPath& prefix, const ObjectPath& offset) {
  std::vector<ObjectStoreResult<ObjectMeta>> out;
  list_pages(prefix, offset.as_str(), false, out, nullptr);
  std::erase_if(out, [&](const auto& item) { return item && !(item->location.as_str() > offset.as_str()); });
  return out;
}

ObjectStoreResult<void> CloudStore::copy_by_create(const ObjectPath& from, const ObjectPath& to) {
  auto src = VELK_TRY(get(from));
  VELK_TRY(put_opts(to, std::move(src.payload), PutOptions::create()));
  return {};
}

ObjectStoreResult<GetResult> CloudStore::unsatisfiable_range(const ObjectPath& path, const GetOptions& opts) {
  GetOptions h = opts;
  h.range.reset();
  h.head = true;
  auto meta = VELK_TRY(get_opts(path, h));
  auto resolved = opts.range->resolve(meta.meta.size);
  if (!resolved) return std::unexpected(ObjectStoreError::generic(store_name_, resolved.error()));
  meta.range_start = resolved->first;
  meta.range_end = resolved->second;
  return meta;
}

}  // namespace velk::cloud
