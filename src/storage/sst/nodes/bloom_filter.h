#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "storage/storage_error.h"
#include "storage/store/object_store.h"

namespace velk {

// Split-block bloom filter over 16-byte keys (node ids, edge key ids): the
// Parquet layout of eight salted 32-bit words per block, keyed by XXH3-64.
// Sidecar form: "KPBLOOM\0", major 1, bits per key, block count, key count,
// the blocks, then an XXH3-64 trailer over everything before it.
class BloomFilter {
 public:
  struct alignas(32) Block {
    std::array<uint32_t, 8> words{};
    bool operator==(const Block&) const = default;
  };
  static constexpr size_t kHeaderBytes = 28;
  static constexpr size_t kTrailerBytes = 8;
  // Stored as a u32 in the sidecar.
  static constexpr uint64_t kMaxBlocks = 0xFFFFFFFFull;

  // At least one zeroed block: ceil(max(keys,1) * max(bits,1) / 256),
  // saturating, at most kMaxBlocks.
  static BloomFilter with_capacity(uint64_t expected_keys, uint8_t bits_per_key);

  void insert(std::span<const uint8_t, 16> key);
  // False only when the key was certainly never inserted. A filter without
  // blocks (only a decoded one can be so) answers true.
  bool may_contain(std::span<const uint8_t, 16> key) const;

  std::vector<uint8_t> encode() const;
  static StorageResult<BloomFilter> decode(std::string_view path, std::span<const uint8_t> body);
  // The same checks, the blocks then read where they lie in `body`, which
  // the filter keeps: a copy of them cost a first statement more than its
  // probes.
  static StorageResult<BloomFilter> decode_in_place(std::string_view path, Bytes body);

  size_t block_count() const { return held_words_ ? held_blocks_ : blocks_.size(); }
  // The blocks of a filter built or decoded by copy (none for one in place).
  const std::vector<Block>& blocks() const { return blocks_; }
  uint64_t key_count() const { return key_count_; }
  uint8_t bits_per_key() const { return bits_per_key_; }

  // Sizing rule on its own, for writers that report the size up front.
  static uint64_t block_count_for(uint64_t expected_keys, uint8_t bits_per_key);

  // Same sizing, counts and bits, wherever the blocks lie.
  bool operator==(const BloomFilter& o) const;

 private:
  uint32_t word(size_t block, size_t i) const;
  static StorageResult<BloomFilter> decode_body(std::string_view path, std::span<const uint8_t> body, bool in_place);

  std::vector<Block> blocks_;
  Bytes held_;
  const uint8_t* held_words_ = nullptr;  // little-endian, in held_
  size_t held_blocks_ = 0;
  uint64_t key_count_ = 0;
  uint8_t bits_per_key_ = 1;
};

}  // namespace velk
