#include "storage/sst/nodes/node_property_range_source.h"

#include <fmt/format.h>

namespace velk {

StorageResult<Bytes> CountingRangeSource::read_range(uint64_t start, uint64_t end) {
  reads_.fetch_add(1, std::memory_order_relaxed);
  auto r = fetch_range(start, end);
  if (r) bytes_.fetch_add(r->size(), std::memory_order_relaxed);
  return r;
}

StorageResult<std::vector<Bytes>> NodePropertyRangeSource::read_ranges(std::span<const NodePropertyByteRange> ranges) {
  std::vector<Bytes> out;
  out.reserve(ranges.size());
  for (const auto& r : ranges) out.push_back(VELK_TRY(read_range(r.start, r.end)));
  return out;
}

namespace {

StorageResult<void> check_range(uint64_t start, uint64_t end, uint64_t size) {
  if (start > end || end > size)
    return std::unexpected(
        StorageError::invariant(fmt::format("range {}..{} is outside an object of {} bytes", start, end, size)));
  return {};
}

}  // namespace

StorageResult<Bytes> BytesRangeSource::fetch_range(uint64_t start, uint64_t end) {
  VELK_TRY(check_range(start, end, bytes_.size()));
  return Bytes(std::string(bytes_.view().substr(start, end - start)));
}

StorageResult<std::shared_ptr<StoreRangeSource>> StoreRangeSource::open(std::shared_ptr<ObjectStore> store,
                                                                        const ObjectPath& path) {
  auto meta = store->head(path);
  if (!meta) return std::unexpected(StorageError(std::move(meta).error()));
  return std::make_shared<StoreRangeSource>(std::move(store), std::move(*meta));
}

StorageResult<Bytes> StoreRangeSource::fetch_range(uint64_t start, uint64_t end) {
  VELK_TRY(check_range(start, end, meta_.size));
  if (start == end) return Bytes(std::string());
  GetOptions opts;
  opts.range = GetRange::bounded(start, end);
  if (meta_.version) opts.version = meta_.version;
  else opts.if_match = meta_.e_tag;
  auto got = store_->get_opts(meta_.location, opts);
  if (!got) return std::unexpected(StorageError(std::move(got).error()));
  if (got->payload.size() != end - start)
    return std::unexpected(StorageError::invariant(
        fmt::format("range read returned {} bytes, expected {}", got->payload.size(), end - start)));
  return std::move(got->payload);
}

}  // namespace velk
