#include "storage/store/testing/range_sources.h"

#include <fmt/format.h>

#include <algorithm>

namespace velk::testing {

Bytes MemoryRangeSource::slice(uint64_t start, uint64_t end) {
  if (keep_log) requested_.push_back({start, end});
  const uint64_t size = bytes_.size();
  const uint64_t s = std::min(start, size);
  const uint64_t e = std::min(std::max(end, s), size);
  ++ranges_served_;
  bytes_served_ += e - s;
  return Bytes(bytes_.substr(s, e - s));
}

StorageResult<Bytes> MemoryRangeSource::read_range(uint64_t start, uint64_t end) {
  ++range_calls_;
  if (fail_with) {
    if (keep_log) requested_.push_back({start, end});
    return std::unexpected(*fail_with);
  }
  return slice(start, end);
}

StorageResult<std::vector<Bytes>> MemoryRangeSource::read_ranges(std::span<const ByteRange> ranges) {
  ++ranges_calls_;
  if (fail_with) {
    if (keep_log) requested_.insert(requested_.end(), ranges.begin(), ranges.end());
    return std::unexpected(*fail_with);
  }
  std::vector<Bytes> out;
  out.reserve(ranges.size());
  for (const auto& r : ranges) out.push_back(slice(r.start, r.end));
  if (drop_last_from_call != 0 && ranges_calls_ >= drop_last_from_call && !out.empty()) out.pop_back();
  return out;
}

void MemoryRangeSource::reset_counts() {
  range_calls_ = 0;
  ranges_calls_ = 0;
  ranges_served_ = 0;
  bytes_served_ = 0;
  requested_.clear();
}

StorageResult<std::shared_ptr<StoreRangeSource>> StoreRangeSource::open(std::shared_ptr<ObjectStore> store,
                                                                        const ObjectPath& path) {
  auto meta = store->head(path);
  if (!meta) return std::unexpected(StorageError(std::move(meta).error()));
  return std::make_shared<StoreRangeSource>(std::move(store), std::move(*meta));
}

StorageResult<Bytes> StoreRangeSource::read_range(uint64_t start, uint64_t end) {
  reads_.fetch_add(1, std::memory_order_relaxed);
  auto r = fetch_range(start, end);
  if (r) read_bytes_.fetch_add(r->size(), std::memory_order_relaxed);
  return r;
}

StorageResult<Bytes> StoreRangeSource::fetch_range(uint64_t start, uint64_t end) {
  if (start > end || end > meta_.size)
    return std::unexpected(StorageError::invariant(
        fmt::format("range {}..{} is outside an object of {} bytes", start, end, meta_.size)));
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

}  // namespace velk::testing
