#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace velk::checksum {

// CRC-32 (IEEE 802.3, the zlib/PNG polynomial).
uint32_t crc32(std::span<const uint8_t> bytes);
uint32_t crc32(std::string_view bytes);
// Continues a CRC over more bytes: crc32_update(crc32(a), b) == crc32(a + b).
// Start from 0.
uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes);
// The CRC of a + b from crc32(a), crc32(b) and b's length, in time
// logarithmic in the length: CRCs of parts taken apart are joined with it.
uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t len_b);

// XXH3-64.
uint64_t xxh3_64(std::span<const uint8_t> bytes);
uint64_t xxh3_64(std::string_view bytes);
uint64_t xxh3_64_with_seed(std::span<const uint8_t> bytes, uint64_t seed);
// XXH3-64 with 0 replaced by 1, so that a stored digest is never 0 and a 0
// found where a digest belongs is always an error.
inline uint64_t nonzero_digest(uint64_t d) { return d == 0 ? 1 : d; }
inline uint64_t xxh3_64_nonzero(std::span<const uint8_t> bytes) { return nonzero_digest(xxh3_64(bytes)); }

// Streaming XXH3-64 for data that arrives in pieces; digest() may be taken
// at any point and equals xxh3_64_with_seed of everything fed so far.
class Xxh3Hasher {
 public:
  explicit Xxh3Hasher(uint64_t seed = 0);
  ~Xxh3Hasher();
  Xxh3Hasher(Xxh3Hasher&&) noexcept;
  Xxh3Hasher& operator=(Xxh3Hasher&&) noexcept;

  void update(std::span<const uint8_t> bytes);
  void update(std::string_view bytes);
  uint64_t digest() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velk::checksum
