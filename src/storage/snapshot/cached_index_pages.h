#pragma once

// The decoded pages of one paged index object (unique and equality indexes,
// node locators), kept in the cache set so that a repeated lookup neither
// reads, checks nor decodes them again. Entries are pinned to the object
// they came from: an object written again under the same path carries
// another pin, and its pages miss. A page that fails its checks is never
// kept, so damage is reported on every read of it.

#include <memory>
#include <optional>
#include <string>

#include "storage/cache/cache_set.h"
#include "storage/index/paged_index_reader.h"

namespace velk {

class Snapshot;
class PinnedObjectRangeSource;

// On: lookups decode every page they read, as without a cache.
inline constexpr const char* kUncachedIndexPagesVar = "VELKDB_UNCACHED_INDEX_PAGES";

class CachedIndexPages final : public PagedPageStore {
 public:
  // `pin`: the opened object's generation pin.
  CachedIndexPages(const CacheSet& set, std::string path, std::string pin)
      : set_(set), path_(std::move(path)), pin_(std::move(pin)) {}

  std::shared_ptr<const DecodedIndexPage> find(uint64_t start) const override;
  void keep(uint64_t start, std::shared_ptr<const DecodedIndexPage> page) const override;

 private:
  const CacheSet& set_;
  std::string path_;
  std::string pin_;
};

// The page store for one opened index object of the snapshot; none without
// a cache set or with the switch on.
std::optional<CachedIndexPages> index_page_store(const Snapshot& snap, std::string_view path,
                                                 const PinnedObjectRangeSource& source);

}  // namespace velk
