#pragma once

#include <cstdint>
#include <string>

#include "core/runtime/semaphore.h"
#include "storage/storage_error.h"

namespace velk::search {

// Reads a numeric VELKDB_* setting: an unsigned decimal with an optional
// leading "+"; unset, non-Unicode or anything else gives `def`.
uint64_t env_usize(const std::string& name, uint64_t def);

// Scratch memory granted to one search, in whole 4 KiB pages. Gives its pages
// back exactly once: on release() or when dropped.
class SearchWorkspaceLease {
 public:
  SearchWorkspaceLease() = default;
  SearchWorkspaceLease(SearchWorkspaceLease&& other) noexcept;
  SearchWorkspaceLease& operator=(SearchWorkspaceLease&& other) noexcept;
  SearchWorkspaceLease(const SearchWorkspaceLease&) = delete;
  SearchWorkspaceLease& operator=(const SearchWorkspaceLease&) = delete;
  ~SearchWorkspaceLease() { release(); }

  uint32_t pages() const { return pages_; }
  uint64_t bytes() const { return uint64_t{pages_} * 4096; }
  void release();

 private:
  friend class SearchWorkspacePool;
  SearchWorkspaceLease(runtime::FifoSemaphore sem, uint32_t pages) : sem_(std::move(sem)), pages_(pages) {}

  runtime::FifoSemaphore sem_{0};
  uint32_t pages_ = 0;
};

// Bounds the scratch memory of every full-text and vector search in the
// process. Requests that can never fit fail at once; others wait in arrival
// order for free pages.
class SearchWorkspacePool {
 public:
  static constexpr uint64_t kPageBytes = 4096;
  static constexpr uint64_t kMaxPages = 4294967295ull;
  static constexpr uint64_t kDefaultMaxBytes = 268435456;

  // The process-wide pool, sized once from VELKDB_SEARCH_WORKSPACE_MAX_BYTES.
  static const SearchWorkspacePool& global();

  // A pool of max_bytes rounded down to whole pages.
  explicit SearchWorkspacePool(uint64_t max_bytes);

  uint64_t capacity_bytes() const { return capacity_bytes_; }

  // `workload` names the caller in the error text. A cancelled wait takes
  // nothing and fails with the object store's cancelled error.
  StorageResult<SearchWorkspaceLease> acquire(const char* workload, uint64_t bytes,
                                              const runtime::CancellationToken* cancel = nullptr) const;

  uint64_t free_bytes() const { return sem_.available() * kPageBytes; }
  size_t waiters() const { return sem_.waiting(); }

 private:
  runtime::FifoSemaphore sem_;
  uint64_t capacity_bytes_;
};

}  // namespace velk::search
