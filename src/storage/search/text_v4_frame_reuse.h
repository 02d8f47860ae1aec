#pragma once

// Stored zstd frames of existing text v4 segments that a new segment may
// copy instead of compressing the same raw bytes again. A base rebuilt at
// compaction writes most posting blocks exactly as the deltas it replaces
// wrote them; compressing is deterministic, so copying the input's frame
// gives the bytes compressing again would.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/search/text_v4_format.h"
#include "storage/store/object_store.h"

namespace velk::text_v4 {

struct TextV4Segment;

// The level every text v4 writer compresses its blocks at. The objects do
// not record it, so frames are reused only by builds at this level.
inline constexpr int kFrameReuseLevel = 3;

class FrameReuse {
 public:
  FrameReuse();

  // Indexes the posting blocks of `segment`, reading its postings region
  // whole when it fits within `byte_cap` (less the regions held already);
  // returns whether it did. A segment that cannot be read is left out: its
  // blocks are then compressed as usual.
  bool add_segment(const TextV4Segment& segment, uint64_t byte_cap);

  // The stored frame of an indexed block whose raw bytes are `raw` (XXH3
  // `xxh3`, as a block ref carries it), confirmed by decompressing it; its
  // ref has offset 0. Safe on any thread.
  std::optional<std::pair<std::string, TextV4BlockRef>> find(std::string_view raw, uint64_t xxh3) const;

  uint64_t held_bytes() const { return held_bytes_; }
  uint64_t indexed_blocks() const { return blocks_.size(); }
  uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }

 private:
  struct Frame {
    uint32_t region = 0;
    TextV4BlockRef ref;
    // The ref's offset within the held region.
    uint64_t at = 0;
  };
  struct KeyHash {
    uint64_t seed = 0;
    size_t operator()(uint64_t k) const noexcept;
  };
  std::vector<Bytes> regions_;
  std::unordered_multimap<uint64_t, Frame, KeyHash> blocks_;
  uint64_t held_bytes_ = 0;
  mutable std::atomic<uint64_t> hits_{0};
};

// compress_block(raw, level, offset), or the same bytes copied from `reuse`.
StorageResult<std::pair<std::string, TextV4BlockRef>> compress_or_reuse(std::string_view raw, int level,
                                                                        uint64_t offset, const FrameReuse* reuse);

}  // namespace velk::text_v4
