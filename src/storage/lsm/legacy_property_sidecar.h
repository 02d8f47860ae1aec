#pragma once

// The legacy property sidecar: the map form of a unique or equality index
// of one property, written next to its paged index for older readers.
// Little-endian, no checksum:
//   u64 entry count, then entries in strictly ascending key order:
//   unique:   u64 key length, key, 16-byte node id
//   equality: u64 key length, key, u64 node count n, n ascending node ids
// Its size is capped by VELKDB_LEGACY_PROPERTY_INDEX_MAX_BYTES (unset: no
// cap; 0: no sidecars); a sidecar that would pass the cap fails the build,
// so a table never carries a truncated map.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "storage/index/secondary_index_sorter.h"
#include "storage/storage_error.h"
#include "storage/store/spooled_object.h"

namespace velk {

inline constexpr uint64_t kLegacySidecarHeaderBytes = 8;

// The cap, or none when sidecars are off.
StorageResult<std::optional<uint64_t>> legacy_property_index_max_bytes();
// The same over the variable's raw value (null: unset).
StorageResult<std::optional<uint64_t>> legacy_property_index_max_bytes_from(const char* value);

class LegacyPropertySidecarWriter {
 public:
  LegacyPropertySidecarWriter(LegacyPropertySidecarWriter&&) noexcept = default;
  LegacyPropertySidecarWriter& operator=(LegacyPropertySidecarWriter&&) noexcept = default;

  // Creates the spool file and writes the header placeholder; a limit
  // below the header fails at once.
  static StorageResult<LegacyPropertySidecarWriter> open(uint64_t limit);

  StorageResult<void> write_key(std::string_view key);
  StorageResult<void> push_unique_entry(std::string_view key, const IndexNodeKey& id);
  // An equality entry whose posting (16-byte node ids) is held in memory.
  StorageResult<void> push_posting_entry(std::string_view key, std::string_view posting);
  // The same with the posting in `file` (rewound here), then `tail` bytes
  // that follow it in memory.
  StorageResult<void> push_posting_entry(std::string_view key, SpoolFile& file, uint64_t file_len,
                                         std::string_view tail);

  // Writes the count, checks and syncs the file; returns it rewound with
  // the object's length.
  StorageResult<std::pair<SpoolFile, uint64_t>> finish() &&;

  uint64_t written() const { return written_; }
  uint64_t count() const { return count_; }

 private:
  LegacyPropertySidecarWriter(SpoolFile file, uint64_t limit) : file_(std::move(file)), limit_(limit) {}
  // Room for `n` more bytes.
  StorageResult<void> reserve(uint64_t n) const;
  StorageResult<void> put(std::string_view bytes);
  StorageResult<void> drain();
  StorageResult<void> count_entry();
  StorageResult<void> posting_head(std::string_view key, uint64_t length);

  SpoolFile file_;
  std::string buffer_;
  uint64_t written_ = 0;
  uint64_t count_ = 0;
  uint64_t limit_ = 0;
};

StorageError legacy_sidecar_requires_error(uint64_t bytes, uint64_t limit);

}  // namespace velk
