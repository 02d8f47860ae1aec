#include "storage/search/workspace_pool.h"

#include <algorithm>

#include "core/env.h"

namespace velk::search {

uint64_t env_usize(const std::string& name, uint64_t def) { return env::read_u64(name, def); }

SearchWorkspaceLease::SearchWorkspaceLease(SearchWorkspaceLease&& other) noexcept
    : sem_(other.sem_), pages_(std::exchange(other.pages_, 0)) {}

SearchWorkspaceLease& SearchWorkspaceLease::operator=(SearchWorkspaceLease&& other) noexcept {
  if (this != &other) {
    release();
    sem_ = other.sem_;
    pages_ = std::exchange(other.pages_, 0);
  }
  return *this;
}

void SearchWorkspaceLease::release() {
  if (pages_ == 0) return;
  sem_.release(std::exchange(pages_, 0));
}

namespace {

uint64_t pages_for(uint64_t max_bytes) {
  return std::min(max_bytes / SearchWorkspacePool::kPageBytes, SearchWorkspacePool::kMaxPages);
}

}  // namespace

SearchWorkspacePool::SearchWorkspacePool(uint64_t max_bytes)
    : sem_(pages_for(max_bytes)), capacity_bytes_(pages_for(max_bytes) * kPageBytes) {}

const SearchWorkspacePool& SearchWorkspacePool::global() {
  // Never destroyed: leases may be returned from any thread until exit.
  static const SearchWorkspacePool* pool =
      new SearchWorkspacePool(env_usize("VELKDB_SEARCH_WORKSPACE_MAX_BYTES", kDefaultMaxBytes));
  return *pool;
}

StorageResult<SearchWorkspaceLease> SearchWorkspacePool::acquire(const char* workload, uint64_t bytes,
                                                                 const runtime::CancellationToken* cancel) const {
  const uint64_t pages = bytes / kPageBytes + (bytes % kPageBytes != 0 ? 1 : 0);
  if (pages > kMaxPages || pages * kPageBytes > capacity_bytes_) {
    return std::unexpected(StorageError(StorageError::QueryWorkspaceExceeded{workload, bytes, capacity_bytes_}));
  }
  if (pages == 0) return SearchWorkspaceLease();
  switch (sem_.acquire(pages, cancel)) {
    case runtime::FifoSemaphore::Outcome::Acquired: return SearchWorkspaceLease(sem_, static_cast<uint32_t>(pages));
    case runtime::FifoSemaphore::Outcome::Cancelled:
      return std::unexpected(StorageError(ObjectStoreError::cancelled("search workspace pool")));
    case runtime::FifoSemaphore::Outcome::Closed: break;
  }
  return std::unexpected(StorageError::invariant("search workspace pool is unexpectedly closed"));
}

}  // namespace velk::search
