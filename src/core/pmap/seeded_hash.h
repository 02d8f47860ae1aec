#pragma once

// Hashing for tables keyed by user or stored data: every hasher instance
// draws its own random seed, so colliding keys cannot be prepared in advance.

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include <xxhash.h>

namespace velk::pmap {

// A fresh 64-bit seed: a process-wide random start stepped by a splitmix
// sequence, so seeds differ between instances without a syscall each time.
inline uint64_t random_seed() {
  static std::atomic<uint64_t> state{[] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
  }()};
  uint64_t z = state.fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed) + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Transparent string hasher with a per-instance random seed.
struct SeededHash {
  using is_transparent = void;

  SeededHash() : seed(random_seed()) {}
  explicit SeededHash(uint64_t s) : seed(s) {}

  std::size_t operator()(std::string_view s) const { return XXH3_64bits_withSeed(s.data(), s.size(), seed); }
  std::size_t operator()(const std::string& s) const { return (*this)(std::string_view(s)); }
  std::size_t operator()(const char* s) const { return (*this)(std::string_view(s)); }

  uint64_t seed;
};

}  // namespace velk::pmap
