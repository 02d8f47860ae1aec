#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::blake3 {

inline constexpr size_t kOutLen = 32;
inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kBlockLen = 64;
inline constexpr size_t kChunkLen = 1024;

using Hash = std::array<uint8_t, kOutLen>;
using Key = std::array<uint8_t, kKeyLen>;

// Incremental hasher; feed any amount in any pieces, then finalize (which
// does not consume the state: more input may follow).
class Hasher {
 public:
  Hasher();  // plain hashing
  static Hasher keyed(const Key& key);
  // Key derivation: the context string is hashed first, then the key
  // material is fed through update().
  static Hasher derive_key(std::string_view context);

  void update(std::span<const uint8_t> bytes);
  void update(std::string_view bytes);

  Hash finalize() const;
  // Extendable output: fills `out` with the first out.size() bytes of the
  // output stream starting at byte `seek`.
  void finalize_xof(std::span<uint8_t> out, uint64_t seek = 0) const;

  void reset();

 private:
  struct ChunkState {
    std::array<uint32_t, 8> cv;
    uint64_t counter = 0;
    std::array<uint8_t, kBlockLen> block{};
    uint8_t block_len = 0;
    uint8_t blocks_compressed = 0;
    uint32_t flags = 0;
    size_t len() const { return kBlockLen * blocks_compressed + block_len; }
  };
  struct Output;

  Hasher(const std::array<uint32_t, 8>& key, uint32_t flags);
  void push_cv(std::array<uint32_t, 8> cv, uint64_t total_chunks);
  Output final_output() const;
  static void chunk_update(ChunkState& cs, const uint8_t* in, size_t len);
  static Output chunk_output(const ChunkState& cs);

  std::array<uint32_t, 8> key_;
  ChunkState chunk_;
  // Stack of subtree chaining values; 54 levels cover 2^64 bytes.
  std::array<std::array<uint32_t, 8>, 54> cv_stack_{};
  uint8_t cv_stack_len_ = 0;
  uint32_t flags_;
};

Hash hash(std::span<const uint8_t> bytes);
Hash hash(std::string_view bytes);
Hash keyed_hash(const Key& key, std::span<const uint8_t> bytes);
Hash derive_key(std::string_view context, std::span<const uint8_t> key_material);
std::vector<uint8_t> hash_xof(std::span<const uint8_t> bytes, size_t out_len);

// Lower-case hexadecimal text of a hash.
std::string to_hex(std::span<const uint8_t> bytes);

}  // namespace velk::blake3
