#pragma once

// The node table and property pages readers read byte ranges through small
// interfaces of their own; these adapters serve them from a pinned source of
// the object range cache, so every snapshot read goes through that cache.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "storage/index/paged_index_format.h"
#include "storage/sst/nodes/node_property_range_source.h"
#include "storage/sst/nodes/node_sst_range.h"
#include "storage/store/shared_buffer.h"

namespace velk {

class PinnedObjectRangeSource;

class PinnedByteRanges final : public ObjectByteRanges {
 public:
  explicit PinnedByteRanges(std::shared_ptr<const PinnedObjectRangeSource> source) : source_(std::move(source)) {}
  StorageResult<std::string> read_range(uint64_t start, uint64_t end) override;
  StorageResult<std::vector<std::string>> read_ranges(std::span<const std::pair<uint64_t, uint64_t>> ranges) override;

 private:
  std::shared_ptr<const PinnedObjectRangeSource> source_;
};

// The paged index readers' view of a pinned sidecar.
class PinnedPagedRanges final : public PagedRangeSource {
 public:
  explicit PinnedPagedRanges(std::shared_ptr<const PinnedObjectRangeSource> source) : source_(std::move(source)) {}
  StorageResult<std::string> read_range(uint64_t start, uint64_t end) override;
  StorageResult<std::vector<std::string>> read_ranges(std::span<const Range> ranges) override;

 private:
  std::shared_ptr<const PinnedObjectRangeSource> source_;
};

// Ranges of a whole object already in memory (a cached or fetched table).
class BufferByteRanges final : public ObjectByteRanges {
 public:
  explicit BufferByteRanges(SharedBuffer bytes) : bytes_(std::move(bytes)) {}
  StorageResult<std::string> read_range(uint64_t start, uint64_t end) override;

 private:
  SharedBuffer bytes_;
};

class PinnedPropertyRangeSource final : public NodePropertyRangeSource {
 public:
  explicit PinnedPropertyRangeSource(std::shared_ptr<const PinnedObjectRangeSource> source)
      : source_(std::move(source)) {}
  uint64_t object_size() const override;
  StorageResult<Bytes> read_range(uint64_t start, uint64_t end) override;
  StorageResult<std::vector<Bytes>> read_ranges(std::span<const NodePropertyByteRange> ranges) override;
  uint64_t range_reads() const override;
  uint64_t range_read_bytes() const override;

 private:
  std::shared_ptr<const PinnedObjectRangeSource> source_;
};

// Zero-copy view of fetched bytes.
SharedBuffer shared_buffer_of(const Bytes& bytes);

}  // namespace velk
