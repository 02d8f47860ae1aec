#pragma once

// Bytes of the OS secure random source, drawn a block at a time so that one
// system call serves many draws. A forked child drops the bytes it
// inherited, so parent and child never hand out the same ones.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velk {

// Not thread-safe: each thread keeps its own (see thread_random_pool).
class RandomPool {
 public:
  static constexpr std::size_t kBlockBytes = 512;

  void fill(std::span<std::uint8_t> out);
  // Blocks drawn from the OS so far.
  std::uint64_t blocks_drawn() const { return blocks_; }

 private:
  std::array<std::uint8_t, kBlockBytes> block_{};
  std::size_t used_ = kBlockBytes;
  std::uint64_t fork_generation_ = 0;
  std::uint64_t blocks_ = 0;
};

// The calling thread's pool.
RandomPool& thread_random_pool();

}  // namespace velk
