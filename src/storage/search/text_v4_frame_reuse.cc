#include "storage/search/text_v4_frame_reuse.h"

#include <cstring>

#include <zstd.h>

#include "core/checksum.h"
#include "core/pmap/seeded_hash.h"
#include "storage/search/text_v4_reader.h"
#include "storage/zstd_context.h"

namespace velk::text_v4 {

namespace {

uint64_t frame_reuse_key(uint64_t xxh3, uint64_t raw_len) { return xxh3 ^ (raw_len * 0x9E3779B97F4A7C15ull); }

}  // namespace

size_t FrameReuse::KeyHash::operator()(uint64_t k) const noexcept {
  uint64_t z = k ^ seed;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<size_t>(z ^ (z >> 31));
}

FrameReuse::FrameReuse() : blocks_(0, KeyHash{pmap::random_seed()}) {}

bool FrameReuse::add_segment(const TextV4Segment& segment, uint64_t byte_cap) {
  const TextV4PostingsRegionRef& region = segment.footer.postings_region;
  if (region.length == 0 || held_bytes_ > byte_cap || region.length > byte_cap - held_bytes_) return false;
  std::vector<Frame> frames;
  const auto listed = [&]() -> StorageResult<void> {
    for (size_t i = 0; i < segment.footer.dictionary_blocks.size(); ++i) {
      auto block = VELK_TRY(decode_dictionary_block(segment, i));
      for (const TextV4TermEntry& e : *block) {
        for (const TextV4PostingBlockRef& b : e.posting_blocks) {
          const uint64_t end = b.block.offset + b.block.stored_len;
          if (b.block.offset < region.offset || end > region.offset + region.length) {
            return std::unexpected(StorageError::invariant("text v4 posting block lies outside its region"));
          }
          frames.push_back(Frame{static_cast<uint32_t>(regions_.size()), b.block, b.block.offset - region.offset});
        }
      }
    }
    return {};
  }();
  if (!listed) return false;
  auto bytes = segment.source->read_range(region.offset, region.offset + region.length);
  if (!bytes || bytes->size() != region.length) return false;
  regions_.push_back(std::move(*bytes));
  held_bytes_ += region.length;
  blocks_.reserve(blocks_.size() + frames.size());
  for (const Frame& f : frames) blocks_.emplace(frame_reuse_key(f.ref.xxh3, f.ref.raw_len), f);
  return true;
}

std::optional<std::pair<std::string, TextV4BlockRef>> FrameReuse::find(std::string_view raw, uint64_t xxh3) const {
  auto [lo, hi] = blocks_.equal_range(frame_reuse_key(xxh3, raw.size()));
  for (auto it = lo; it != hi; ++it) {
    const Frame& f = it->second;
    if (f.ref.xxh3 != xxh3 || f.ref.raw_len != raw.size()) continue;
    const std::string_view stored = regions_[f.region].view().substr(f.at, f.ref.stored_len);
    // One whole frame, as compressing writes it.
    if (stored.size() != f.ref.stored_len || ZSTD_findFrameCompressedSize(stored.data(), stored.size()) != stored.size()) {
      continue;
    }
    // The digest only points at a candidate: the frame must decode to
    // exactly `raw` (one byte of room tells a longer output apart), and
    // the stored bytes must be the ones their CRC names.
    ZSTD_DCtx* ds = zstd_context::thread_decompressor();
    if (!ds) return std::nullopt;
    thread_local std::string decoded;
    decoded.resize(raw.size() + 1);
    const size_t n = ZSTD_decompressDCtx(ds, decoded.data(), decoded.size(), stored.data(), stored.size());
    if (ZSTD_isError(n) || n != raw.size() || std::memcmp(decoded.data(), raw.data(), n) != 0) continue;
    const uint32_t crc = checksum::crc32(stored);
    if (crc != f.ref.crc32) continue;
    hits_.fetch_add(1, std::memory_order_relaxed);
    TextV4BlockRef ref = f.ref;
    ref.offset = 0;
    return std::pair{std::string(stored), ref};
  }
  return std::nullopt;
}

StorageResult<std::pair<std::string, TextV4BlockRef>> compress_or_reuse(std::string_view raw, int level,
                                                                        uint64_t offset, const FrameReuse* reuse) {
  if (reuse && level == kFrameReuseLevel && !raw.empty()) {
    const uint64_t xxh3 =
        checksum::xxh3_64_nonzero({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()});
    if (auto found = reuse->find(raw, xxh3)) {
      found->second.offset = offset;
      return std::move(*found);
    }
  }
  return compress_block(raw, level, offset);
}

}  // namespace velk::text_v4
