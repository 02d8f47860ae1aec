#include "core/checksum.h"

#include <xxhash.h>
#include <zlib.h>

#include <climits>

namespace velk::checksum {

uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes) {
  // zlib takes uInt lengths; feed large inputs in pieces.
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  uLong c = crc;
  while (n > 0) {
    const uInt step = n > UINT_MAX ? UINT_MAX : static_cast<uInt>(n);
    c = ::crc32(c, p, step);
    p += step;
    n -= step;
  }
  return static_cast<uint32_t>(c);
}

uint32_t crc32(std::span<const uint8_t> bytes) { return crc32_update(0, bytes); }

uint32_t crc32(std::string_view bytes) {
  return crc32_update(0, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

uint64_t xxh3_64(std::span<const uint8_t> bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

uint64_t xxh3_64(std::string_view bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

uint64_t xxh3_64_with_seed(std::span<const uint8_t> bytes, uint64_t seed) {
  return XXH3_64bits_withSeed(bytes.data(), bytes.size(), seed);
}

struct Xxh3Hasher::State {
  XXH3_state_t* st;
  State() : st(XXH3_createState()) {}
  ~State() { XXH3_freeState(st); }
};

Xxh3Hasher::Xxh3Hasher(uint64_t seed) : state_(std::make_unique<State>()) {
  XXH3_64bits_reset_withSeed(state_->st, seed);
}
Xxh3Hasher::~Xxh3Hasher() = default;
Xxh3Hasher::Xxh3Hasher(Xxh3Hasher&&) noexcept = default;
Xxh3Hasher& Xxh3Hasher::operator=(Xxh3Hasher&&) noexcept = default;

void Xxh3Hasher::update(std::span<const uint8_t> bytes) {
  XXH3_64bits_update(state_->st, bytes.data(), bytes.size());
}

void Xxh3Hasher::update(std::string_view bytes) { XXH3_64bits_update(state_->st, bytes.data(), bytes.size()); }

uint64_t Xxh3Hasher::digest() const { return XXH3_64bits_digest(state_->st); }

}  // namespace velk::checksum
