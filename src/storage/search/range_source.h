#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/storage_error.h"
#include "storage/store/object_store.h"

namespace velk::search {

// [start, end) of one object.
struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

// Reads of one immutable search segment object. Readers check the number and
// length of the buffers themselves; a source's errors pass through unchanged.
class SearchRangeSource {
 public:
  virtual ~SearchRangeSource() = default;
  virtual StorageResult<Bytes> read_range(uint64_t start, uint64_t end) = 0;
  // One buffer per range, in request order, fetched as one request.
  virtual StorageResult<std::vector<Bytes>> read_ranges(const std::vector<ByteRange>& ranges) = 0;
};

// A source over bytes in memory that counts its calls; ranges past the end
// are cut short, as a store would answer them.
class MemoryRangeSource : public SearchRangeSource {
 public:
  explicit MemoryRangeSource(std::string bytes) : bytes_(std::move(bytes)) {}

  StorageResult<Bytes> read_range(uint64_t start, uint64_t end) override;
  StorageResult<std::vector<Bytes>> read_ranges(const std::vector<ByteRange>& ranges) override;

  const std::string& bytes() const { return bytes_; }
  std::string& mutable_bytes() { return bytes_; }
  uint64_t range_calls() const { return range_calls_; }
  uint64_t ranges_calls() const { return ranges_calls_; }
  // Every range asked for, by either call, in order.
  const std::vector<ByteRange>& requested() const { return requested_; }
  void reset_counts();

 private:
  Bytes slice(uint64_t start, uint64_t end) const;

  std::string bytes_;
  uint64_t range_calls_ = 0;
  uint64_t ranges_calls_ = 0;
  std::vector<ByteRange> requested_;
};

}  // namespace velk::search
