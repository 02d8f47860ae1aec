#include "storage/lsm/compaction_fetch.h"

#include <memory>

#include <fmt/format.h>

#include "storage/store/paths.h"
#include "storage/store/spooled_object.h"

namespace velk {

StorageResult<SharedBuffer> fetch_compaction_input(const CompactionContext& ctx, const SstDescriptor& sst) {
  return fetch_compaction_object(ctx, sst.path, sst.size_bytes);
}

StorageResult<SharedBuffer> fetch_compaction_object(const CompactionContext& ctx, const std::string& path,
                                                    uint64_t size_bytes) {
  auto got = ctx.store.store->get(paths::join(ctx.store, {std::string_view(path)}));
  if (!got) return std::unexpected(StorageError(std::move(got).error()));
  if (got->range_end < got->range_start) {
    return std::unexpected(StorageError::invariant("compaction GET returned an inverted range"));
  }
  if (got->range_start != 0 || got->range_end != got->meta.size) {
    return std::unexpected(StorageError::invariant("full compaction GET unexpectedly returned a partial range"));
  }
  const uint64_t length = got->range_end - got->range_start;
  // The size test comes first: an empty object the manifest calls non-empty
  // is a size disagreement.
  if (length != size_bytes) {
    return std::unexpected(StorageError::corrupted(
        path, fmt::format("SST object size {} disagrees with manifest size {}", length, size_bytes)));
  }
  if (length == 0) return std::unexpected(StorageError::corrupted(path, "SST body is empty"));

  // The store hands the body over in memory; moving it to a mapped spool
  // file lets the heap copy go now, while the merge may hold many inputs.
  auto spool = SpoolFile::create(spool_directory());
  if (!spool) return std::unexpected(StorageError(std::move(spool).error()));
  {
    const Bytes body = std::move(got->payload);
    if (auto w = spool->write_all(body.view()); !w) return std::unexpected(StorageError(std::move(w).error()));
  }
  if (auto s = spool->sync(); !s) return std::unexpected(StorageError(std::move(s).error()));
  auto on_disk = spool->file_size();
  if (!on_disk) return std::unexpected(StorageError(std::move(on_disk).error()));
  if (*on_disk != length) {
    return std::unexpected(StorageError::invariant("compaction SST spool length disagrees with object metadata"));
  }
  // The map keeps the file; the descriptor closes when `spool` goes.
  auto mapped = map_spool_read_only(*spool, length);
  if (!mapped) return std::unexpected(StorageError(std::move(mapped).error()));
  return std::move(*mapped);
}

}  // namespace velk
