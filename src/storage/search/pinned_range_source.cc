#include "storage/search/pinned_range_source.h"

namespace velk::search {

namespace {

Bytes to_bytes(const RangeBytes& r) {
  // A view that is its whole buffer is shared, not copied.
  if (r.size() == r.buffer().size()) return r.buffer();
  return Bytes(std::string(r.view()));
}

}  // namespace

StorageResult<Bytes> PinnedRangeSource::read_range(uint64_t start, uint64_t end) {
  return to_bytes(VELK_TRY(pinned_->read_range(start, end)));
}

StorageResult<std::vector<Bytes>> PinnedRangeSource::read_ranges(const std::vector<ByteRange>& ranges) {
  std::vector<velk::ByteRange> asked;
  asked.reserve(ranges.size());
  for (const auto& r : ranges) asked.push_back({r.start, r.end});
  auto got = VELK_TRY(pinned_->read_ranges(asked));
  std::vector<Bytes> out;
  out.reserve(got.size());
  for (const auto& r : got) out.push_back(to_bytes(r));
  return out;
}

}  // namespace velk::search
