#pragma once

// The snapshot's cache of opened paged edge readers, keyed by the exact
// object path text, least recently used first out, under a byte budget and
// an entry limit. Lives and dies with its snapshot; the mutex is held only
// for a lookup or an admission, never across an open.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/pmap/seeded_hash.h"

namespace velk {

class PagedEdgeReader;

class EdgeReaderCache {
 public:
  using Reader = std::shared_ptr<const PagedEdgeReader>;

  EdgeReaderCache(uint64_t budget_bytes, size_t max_entries);

  // The cached reader of the path, refreshed as most recently used.
  Reader lookup(std::string_view path);
  // Keeps the reader unless its charge exceeds the budget or the cache
  // holds no entries at all; evicts least recently used entries to fit.
  void admit(std::string path, Reader reader, uint64_t charge);

  size_t entry_count() const;
  uint64_t used_bytes() const;

 private:
  struct Entry {
    Reader reader;
    uint64_t charge = 0;
    uint64_t last_used = 0;
  };

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry, pmap::SeededHash, std::equal_to<>> entries_;
  uint64_t used_bytes_ = 0;
  uint64_t tick_ = 0;
  const uint64_t budget_bytes_;
  const size_t max_entries_;
};

}  // namespace velk
