#pragma once

// The disk tier of the hybrid cache: entries appended to fixed-size regions
// of one device file, each entry checksummed (damage reads as a miss), an
// in-memory index rebuilt by scanning the regions at open, a tombstone log
// so that removed keys stay gone across restarts, two write buffers filled
// by inserts and written by a flusher thread, and reclamation of the oldest
// region when no region is free.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "storage/store/object_store.h"

namespace velk {

struct DiskTierOptions {
  std::string dir;
  uint64_t capacity_bytes = 0;      // multiple of 4096
  uint64_t block_bytes = 0;         // region size, multiple of 4096
  uint64_t write_buffer_bytes = 0;  // each of the two buffers
};

class DiskTier {
 public:
  // Opens (creating when missing) the device and tombstone files in `dir`
  // and recovers the index. The directory must exist and be locked by the
  // caller.
  static Result<std::unique_ptr<DiskTier>, IoError> open(const DiskTierOptions& options);
  ~DiskTier();
  DiskTier(const DiskTier&) = delete;
  DiskTier& operator=(const DiskTier&) = delete;

  // The value, or nothing when absent or damaged (a damaged entry is dropped).
  std::optional<Bytes> get(std::string_view key);
  // Queued for the flusher; an entry larger than a region is not kept.
  void insert(const std::string& key, const Bytes& value);
  void remove(std::string_view key);
  // Waits until every queued entry is on the device.
  void flush();

  size_t entry_count() const;

  struct Impl;

 private:
  explicit DiskTier(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk
