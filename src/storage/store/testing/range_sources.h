#pragma once

// Range sources for tests, fuzz targets and benchmarks: bytes in memory that
// count and log what they serve, and an object read straight from a store.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/store/object_store.h"
#include "storage/store/range_source.h"

namespace velk::testing {

// A range past the end is cut short, and one that ends before it starts is
// empty, as a store would answer them: the readers' own length checks see
// the short buffer. Not thread-safe.
class MemoryRangeSource : public RangeSource {
 public:
  explicit MemoryRangeSource(std::string bytes) : bytes_(std::move(bytes)) {}

  uint64_t object_size() const override { return bytes_.size(); }
  StorageResult<Bytes> read_range(uint64_t start, uint64_t end) override;
  // One request however many ranges.
  StorageResult<std::vector<Bytes>> read_ranges(std::span<const ByteRange> ranges) override;
  // Ranges served by either call, and their bytes.
  uint64_t range_reads() const override { return ranges_served_; }
  uint64_t range_read_bytes() const override { return bytes_served_; }

  const std::string& bytes() const { return bytes_; }
  std::string& mutable_bytes() { return bytes_; }
  uint64_t range_calls() const { return range_calls_; }
  uint64_t ranges_calls() const { return ranges_calls_; }
  // Calls of either kind.
  uint64_t requests() const { return range_calls_ + ranges_calls_; }
  // Every range asked for, by either call, in order, while `keep_log`.
  const std::vector<ByteRange>& requested() const { return requested_; }
  bool keep_log = true;
  // Zeroes the counters and the log; the faults stay armed.
  void reset_counts();

  // Every call fails with this error (its ranges still logged).
  std::optional<StorageError> fail_with;
  // From the read_ranges call of this number on (as `ranges_calls()`
  // counts it, 1 = the first), each answer loses its last buffer; 0 never.
  uint64_t drop_last_from_call = 0;

 private:
  Bytes slice(uint64_t start, uint64_t end);

  std::string bytes_;
  uint64_t range_calls_ = 0;
  uint64_t ranges_calls_ = 0;
  uint64_t ranges_served_ = 0;
  uint64_t bytes_served_ = 0;
  std::vector<ByteRange> requested_;
};

// Reads ranges straight from the store, pinned to the version (else ETag)
// the object had when it was opened. A range outside the object is an
// Invariant, and so is a store answer of the wrong length.
class StoreRangeSource final : public RangeSource {
 public:
  StoreRangeSource(std::shared_ptr<ObjectStore> store, ObjectMeta meta) : store_(std::move(store)), meta_(std::move(meta)) {}
  // HEADs the object and pins it.
  static StorageResult<std::shared_ptr<StoreRangeSource>> open(std::shared_ptr<ObjectStore> store, const ObjectPath& path);

  uint64_t object_size() const override { return meta_.size; }
  StorageResult<Bytes> read_range(uint64_t start, uint64_t end) override;
  uint64_t range_reads() const override { return reads_.load(std::memory_order_relaxed); }
  uint64_t range_read_bytes() const override { return read_bytes_.load(std::memory_order_relaxed); }

 private:
  StorageResult<Bytes> fetch_range(uint64_t start, uint64_t end);

  std::shared_ptr<ObjectStore> store_;
  ObjectMeta meta_;
  std::atomic<uint64_t> reads_{0};
  std::atomic<uint64_t> read_bytes_{0};
};

}  // namespace velk::testing
