#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/storage_error.h"
#include "storage/store/object_store.h"

namespace velk {

// An absolute byte range [start, end) of one object.
struct NodePropertyByteRange {
  uint64_t start = 0;
  uint64_t end = 0;
};

// Exact byte ranges of one immutable object version: what the node property
// pages reader reads through. The engine serves it from the object range
// cache (read_range and read_ranges of the pinned source, whose counters it
// reports); `StoreRangeSource` and `BytesRangeSource` serve it directly.
class NodePropertyRangeSource {
 public:
  virtual ~NodePropertyRangeSource() = default;

  virtual uint64_t object_size() const = 0;
  virtual StorageResult<Bytes> read_range(uint64_t start, uint64_t end) = 0;
  // One buffer per range, in range order; the first failing range (in range
  // order) fails the call. Here one after another.
  virtual StorageResult<std::vector<Bytes>> read_ranges(std::span<const NodePropertyByteRange> ranges);

  // Counters every read_range call of the object raises: one read, and the
  // bytes of a read that succeeded. Shared by all readers of the object.
  virtual uint64_t range_reads() const = 0;
  virtual uint64_t range_read_bytes() const = 0;
};

// A source that keeps the counters itself around a plain fetch.
class CountingRangeSource : public NodePropertyRangeSource {
 public:
  StorageResult<Bytes> read_range(uint64_t start, uint64_t end) final;
  uint64_t range_reads() const final { return reads_.load(std::memory_order_relaxed); }
  uint64_t range_read_bytes() const final { return bytes_.load(std::memory_order_relaxed); }

 protected:
  virtual StorageResult<Bytes> fetch_range(uint64_t start, uint64_t end) = 0;

 private:
  std::atomic<uint64_t> reads_{0};
  std::atomic<uint64_t> bytes_{0};
};

// Reads ranges straight from the store, pinned to the version (else ETag)
// the object had when it was opened.
class StoreRangeSource final : public CountingRangeSource {
 public:
  StoreRangeSource(std::shared_ptr<ObjectStore> store, ObjectMeta meta) : store_(std::move(store)), meta_(std::move(meta)) {}
  // HEADs the object and pins it.
  static StorageResult<std::shared_ptr<StoreRangeSource>> open(std::shared_ptr<ObjectStore> store, const ObjectPath& path);

  uint64_t object_size() const override { return meta_.size; }

 protected:
  StorageResult<Bytes> fetch_range(uint64_t start, uint64_t end) override;

 private:
  std::shared_ptr<ObjectStore> store_;
  ObjectMeta meta_;
};

// Ranges of bytes already in memory.
class BytesRangeSource final : public CountingRangeSource {
 public:
  explicit BytesRangeSource(Bytes bytes) : bytes_(std::move(bytes)) {}
  uint64_t object_size() const override { return bytes_.size(); }

 protected:
  StorageResult<Bytes> fetch_range(uint64_t start, uint64_t end) override;

 private:
  Bytes bytes_;
};

}  // namespace velk
