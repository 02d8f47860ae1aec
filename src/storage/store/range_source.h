#pragma once

// Byte-range reads of one immutable object: what every table, index and
// search segment reader reads through. The engine serves them from the
// object range cache (`PinnedRangeSource`); a whole object already in memory
// is served by `BufferRangeSource`.

#include <atomic>
#include <compare>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "storage/storage_error.h"
#include "storage/store/object_store.h"
#include "storage/store/shared_buffer.h"

namespace velk {

// [start, end) of one object.
struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;
  auto operator<=>(const ByteRange&) const = default;
};

// Readers check the number and length of the buffers themselves; a source's
// errors pass through unchanged.
class RangeSource {
 public:
  virtual ~RangeSource() = default;

  virtual uint64_t object_size() const = 0;
  virtual StorageResult<Bytes> read_range(uint64_t start, uint64_t end) = 0;
  // One buffer per range, in request order; the first failing range (in
  // request order) fails the call. Here one after another.
  virtual StorageResult<std::vector<Bytes>> read_ranges(std::span<const ByteRange> ranges);
  // The same reads, each range's bytes lent to `take(i, bytes)` in request
  // order once every range is read, for a reader that copies them anyway:
  // a source holding them in memory lends its own. Here through read_ranges.
  virtual StorageResult<void> read_ranges_into(std::span<const ByteRange> ranges,
                                               const std::function<void(size_t, std::string_view)>& take);

  // Counters every range read of the object raises: one read, and the bytes
  // of a read that succeeded. A source shared by several readers of the
  // object counts them all.
  virtual uint64_t range_reads() const = 0;
  virtual uint64_t range_read_bytes() const = 0;
};

// A whole object already in memory (a cached or fetched table). A range
// outside it is an Invariant.
class BufferRangeSource final : public RangeSource {
 public:
  explicit BufferRangeSource(SharedBuffer bytes) : bytes_(std::move(bytes)) {}

  uint64_t object_size() const override { return bytes_.size(); }
  StorageResult<Bytes> read_range(uint64_t start, uint64_t end) override;
  // Lends its own bytes.
  StorageResult<void> read_ranges_into(std::span<const ByteRange> ranges,
                                       const std::function<void(size_t, std::string_view)>& take) override;
  uint64_t range_reads() const override { return reads_.load(std::memory_order_relaxed); }
  uint64_t range_read_bytes() const override { return read_bytes_.load(std::memory_order_relaxed); }

 private:
  SharedBuffer bytes_;
  std::atomic<uint64_t> reads_{0};
  std::atomic<uint64_t> read_bytes_{0};
};

// Zero-copy view of fetched bytes.
SharedBuffer shared_buffer_of(const Bytes& bytes);

}  // namespace velk
