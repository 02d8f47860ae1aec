#include "storage/lsm/flush_sidecars.h"

#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/result.h"
#include "storage/lsm/compaction_bloom.h"
#include "storage/store/paths.h"

namespace velk {

namespace {

// The encoder's own output: any fault here is ours, not the data's.
BloomDescriptor read_bloom_header(std::string path, const std::string& body) {
  auto d = bloom_sidecar_descriptor(std::move(path), {reinterpret_cast<const uint8_t*>(body.data()), body.size()});
  VELK_ASSERT(d.has_value(), "bloom side-car body is well-formed");
  return std::move(*d);
}

}  // namespace

std::optional<BloomSidecar> build_bloom_sidecar(const StoreHandle& store, const Uuid& table_id, std::string_view kind,
                                                std::string_view scope, const std::optional<BloomFilter>& bloom) {
  if (!bloom) return std::nullopt;
  const std::string name = fmt::format("{}-{}-{}.bloom", table_id.to_string(), kind, scope);
  const std::vector<uint8_t> encoded = bloom->encode();
  auto body = std::make_shared<const std::string>(encoded.begin(), encoded.end());
  BloomSidecar out;
  out.descriptor = read_bloom_header(fmt::format("sst/level0/{}", name), *body);
  out.object.path = paths::sst_level_dir(store, 0, name);
  out.object.bytes = SharedBuffer::from_string(std::move(body));
  return out;
}

StorageResult<BoundPropertyPages> bind_node_property_pages(const StoreHandle& store, uint32_t level,
                                                           const Uuid& name_id, const Uuid& table_id,
                                                           NodePropertyPagesOutput pages) {
  if (Uuid(pages.parent_sst_id) != table_id) {
    return std::unexpected(StorageError::invariant("node property pages UUID differs from parent Nodes SST"));
  }
  const std::string name = fmt::format("{}-nodes.npp", name_id.to_string());
  BoundPropertyPages out;
  NodePropertyPagesDescriptor& d = out.descriptor;
  d.path = fmt::format("sst/level{}/{}", level, name);
  d.id = table_id;
  d.parent_sst_id = table_id;
  d.size_bytes = pages.object_length;
  d.node_count = pages.node_count;
  d.cell_count = pages.cell_count;
  d.content_xxh3 = pages.object_digest;
  d.property_count = pages.property_count;
  d.page_count = pages.page_count;
  d.format_version = 1;
  out.object = PendingUpload::of(paths::sst_level_dir(store, level, name),
                                 ObjectPayload::spooled(std::move(pages).into_spooled_object()));
  return out;
}

NodeAccessObjects place_node_locator(const StoreHandle& store, uint32_t level, const Uuid& name_id,
                                     NodeLocatorSidecar locator) {
  NodeAccessObjects out;
  NodeLocatorDescriptor& d = out.descriptor;
  d.entry_count = locator.entry_count;
  NodeLocatorSidecarObject object = node_locator_sidecar_object(store, level, name_id, std::move(locator));
  d.path = std::move(object.relative_path);
  d.size_bytes = object.payload.length;
  out.uploads.push_back(PendingUpload::of(std::move(object.path), ObjectPayload::spooled(std::move(object.payload))));
  return out;
}

StorageResult<NodeAccessObjects> node_access_objects(const StoreHandle& store, uint32_t level, const Uuid& name_id,
                                                     const Uuid& table_id, NodeLocatorSidecar locator,
                                                     std::optional<NodePropertyPagesOutput> pages) {
  NodeAccessObjects out = place_node_locator(store, level, name_id, std::move(locator));
  if (pages) {
    BoundPropertyPages bound = VELK_TRY(bind_node_property_pages(store, level, name_id, table_id, std::move(*pages)));
    out.descriptor.property_pages = std::move(bound.descriptor);
    out.uploads.push_back(std::move(bound.object));
  }
  return out;
}

}  // namespace velk
