#pragma once

// The decoded pages of one node property pages object, kept in the cache
// set so that a repeated read neither fetches, checks nor decodes them
// again. Entries are pinned to the object they came from: a table written
// again under the same path carries another digest, and its pages miss.

#include <cstdint>
#include <memory>
#include <string>

#include "storage/cache/cache_set.h"
#include "storage/sst/nodes/node_property_pages_reader.h"

namespace velk {

class CachedPropertyPages final : public NodePropertyPageStore {
 public:
  // `object_digest`: the opened object's content digest.
  CachedPropertyPages(const CacheSet& set, std::string path, uint64_t object_digest)
      : set_(set), path_(std::move(path)), digest_(object_digest) {}

  std::shared_ptr<const NodePropertyDecodedPage> find(const NodePropertyPageIndexEntry& page) const override;
  void keep(const NodePropertyPageIndexEntry& page, std::shared_ptr<const NodePropertyDecodedPage> decoded) const override;

 private:
  const CacheSet& set_;
  std::string path_;
  uint64_t digest_;
};

}  // namespace velk
