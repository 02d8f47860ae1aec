#pragma once

// The decoded pages of one paged index object (unique and equality indexes,
// node locators), kept in the cache set so that a repeated lookup neither
// reads, checks nor decodes them again. Entries are pinned to the object
// they came from: an object written again under the same path carries
// another pin, and its pages miss. A page that fails its checks is never
// kept, so damage is reported on every read of it.
//
// Unique and equality index objects are also kept opened (pinned source,
// header, the pages handed out) per manifest version: a statement over an
// unchanged manifest sends no HEAD. A new manifest version HEADs the object
// again, so one replaced under its path is read as what it now is.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/cache/cache_set.h"
#include "storage/index/paged_index_reader.h"

namespace velk {

class Snapshot;
class PinnedObjectRangeSource;

// On: lookups decode every page they read, as without a cache.
inline constexpr const char* kUncachedIndexPagesVar = "VELKDB_UNCACHED_INDEX_PAGES";

// The pages of one opened object that its lookups found or kept, by first
// byte, so that a hit costs no cache-set key. Weak: the cache set owns the
// pages and its budget, and a page it evicts is looked up there again.
class IndexPageMemo {
 public:
  std::shared_ptr<const DecodedIndexPage> find(uint64_t start) const;
  void remember(uint64_t start, const std::shared_ptr<const DecodedIndexPage>& page) const;

  // Whether the object holds a key of the kind `tag` marks ('i' Integer,
  // 'f' Float keys), once found: a fact of the immutable object.
  std::optional<bool> holds_kind(char tag) const;
  void remember_kind(char tag, bool held) const;

 private:
  // Bounded so that an object with many pages keeps a small table.
  static constexpr size_t kMaxRemembered = 4096;
  static constexpr uint64_t kNoPage = UINT64_MAX;
  // Open addressing, at most half full: a lookup touches one slot array
  // rather than a chain of nodes spread over the heap.
  struct Slot {
    uint64_t start = kNoPage;
    std::weak_ptr<const DecodedIndexPage> page;
  };
  size_t slot_for(uint64_t start) const;
  mutable std::mutex mu_;
  mutable std::vector<Slot> slots_;
  mutable size_t used_ = 0;
  mutable std::optional<bool> integers_;
  mutable std::optional<bool> floats_;
};

class CachedIndexPages final : public PagedPageStore {
 public:
  // `pin`: the opened object's generation pin. `owner` keeps the bytes of
  // `path` and `pin` alive: a statement copies neither.
  CachedIndexPages(const CacheSet& set, std::shared_ptr<const void> owner, std::string_view path,
                   std::string_view pin, std::shared_ptr<const IndexPageMemo> memo = nullptr)
      : set_(set), owner_(std::move(owner)), path_(path), pin_(pin), memo_(std::move(memo)) {}

  std::shared_ptr<const DecodedIndexPage> find(uint64_t start) const override;
  void keep(uint64_t start, std::shared_ptr<const DecodedIndexPage> page) const override;

 private:
  const CacheSet& set_;
  std::shared_ptr<const void> owner_;
  std::string_view path_;
  std::string_view pin_;
  std::shared_ptr<const IndexPageMemo> memo_;
};

// The page store for one opened index object of the snapshot; none without
// a cache set or with the switch on.
std::optional<CachedIndexPages> index_page_store(const Snapshot& snap, std::string_view path,
                                                 const PinnedObjectRangeSource& source);

// A paged unique or equality index object opened for one statement.
struct OpenedIndexObject {
  std::shared_ptr<const PinnedObjectRangeSource> source;
  PagedIndexHeader header;
  std::optional<CachedIndexPages> pages;
  // With `pages` only: what lookups learnt about the object.
  std::shared_ptr<const IndexPageMemo> memo;

  const PagedPageStore* page_store() const { return pages ? &*pages : nullptr; }
};

// HEAD-checks the object at `path` against `expected_size` (the checks and
// errors of Snapshot::head_sidecar_checked) and reads its header for `kind`
// (Unique or Equality); with the snapshot's cache set both are kept for the
// snapshot's manifest version and the object's generation.
StorageResult<OpenedIndexObject> open_index_object(const Snapshot& snap, std::string_view path,
                                                   uint64_t expected_size, PagedIndexKind kind);

}  // namespace velk
