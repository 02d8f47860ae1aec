#pragma once

// An Arrow memory pool that keeps large freed blocks for the next
// allocation of the same size class. Scans decode the same tables again and
// again: the default pool hands their freed decode buffers back to the
// system, and the next scan pays for the kernel zeroing fresh pages.

#include <arrow/memory_pool.h>
#include <parquet/properties.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace velk::node_sst {

class KeptBlocksPool final : public arrow::MemoryPool {
 public:
  // Blocks of at least `min_block` bytes are kept, up to `max_kept` bytes
  // in all; smaller ones go straight to `base`.
  KeptBlocksPool(arrow::MemoryPool* base, int64_t min_block, int64_t max_kept);
  ~KeptBlocksPool() override;

  arrow::Status Allocate(int64_t size, int64_t alignment, uint8_t** out) override;
  arrow::Status Reallocate(int64_t old_size, int64_t new_size, int64_t alignment, uint8_t** ptr) override;
  void Free(uint8_t* buffer, int64_t size, int64_t alignment) override;
  // The kept blocks go back to the base pool.
  void ReleaseUnused() override;

  int64_t bytes_allocated() const override { return allocated_.load(std::memory_order_relaxed); }
  int64_t total_bytes_allocated() const override { return total_.load(std::memory_order_relaxed); }
  int64_t num_allocations() const override { return count_.load(std::memory_order_relaxed); }
  std::string backend_name() const override { return base_->backend_name(); }

  // Bytes held in kept blocks now.
  int64_t kept_bytes() const;
  // The size class of a block of `size` bytes: its size rounded up to a
  // quarter step between powers of two, or `size` for small blocks.
  int64_t block_bytes(int64_t size) const;

 private:
  struct Block {
    uint8_t* data;
    int64_t alignment;
  };
  // Free lists by class: power of two (index) and quarter step.
  static constexpr int kClasses = 64 * 4;
  int class_of(int64_t rounded) const;

  arrow::MemoryPool* base_;
  const int64_t min_block_;
  const int64_t max_kept_;
  mutable std::mutex mu_;
  std::array<std::vector<Block>, kClasses> free_;
  int64_t kept_ = 0;
  std::atomic<int64_t> allocated_{0};
  std::atomic<int64_t> total_{0};
  std::atomic<int64_t> count_{0};
};

// The process's pool for table scans (a KeptBlocksPool over Arrow's
// default pool).
arrow::MemoryPool* scan_memory_pool();
// Parquet's default reader properties over scan_memory_pool().
const parquet::ReaderProperties& scan_reader_properties();

}  // namespace velk::node_sst
