#include "storage/sst/nodes/kept_blocks_pool.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace velk::node_sst {

KeptBlocksPool::KeptBlocksPool(arrow::MemoryPool* base, int64_t min_block, int64_t max_kept)
    : base_(base), min_block_(std::max<int64_t>(min_block, 8)), max_kept_(max_kept) {}

KeptBlocksPool::~KeptBlocksPool() { ReleaseUnused(); }

int64_t KeptBlocksPool::block_bytes(int64_t size) const {
  if (size < min_block_) return size;
  // The power of two at or below size, then quarter steps above it.
  const int top = 63 - std::countl_zero(static_cast<uint64_t>(size));
  const int64_t base = int64_t{1} << top;
  const int64_t step = base >> 2;
  const int64_t steps = (size - base + step - 1) / step;
  return base + steps * step;
}

int KeptBlocksPool::class_of(int64_t rounded) const {
  const int top = 63 - std::countl_zero(static_cast<uint64_t>(rounded));
  const int64_t base = int64_t{1} << top;
  // A class one power up (steps == 4) is the next power's first class.
  const int64_t steps = (rounded - base) / (base >> 2);
  return top * 4 + static_cast<int>(steps);
}

arrow::Status KeptBlocksPool::Allocate(int64_t size, int64_t alignment, uint8_t** out) {
  if (size < 0) return arrow::Status::Invalid("negative allocation size");
  const int64_t bytes = block_bytes(size);
  if (size >= min_block_) {
    std::lock_guard lock(mu_);
    auto& list = free_[static_cast<size_t>(class_of(bytes))];
    for (size_t i = list.size(); i-- > 0;) {
      if (list[i].alignment != alignment) continue;
      *out = list[i].data;
      list[i] = list.back();
      list.pop_back();
      kept_ -= bytes;
      allocated_.fetch_add(size, std::memory_order_relaxed);
      total_.fetch_add(size, std::memory_order_relaxed);
      count_.fetch_add(1, std::memory_order_relaxed);
      return arrow::Status::OK();
    }
  }
  ARROW_RETURN_NOT_OK(base_->Allocate(bytes, alignment, out));
  allocated_.fetch_add(size, std::memory_order_relaxed);
  total_.fetch_add(size, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
  return arrow::Status::OK();
}

arrow::Status KeptBlocksPool::Reallocate(int64_t old_size, int64_t new_size, int64_t alignment, uint8_t** ptr) {
  if (new_size < 0) return arrow::Status::Invalid("negative allocation size");
  const bool old_kept = old_size >= min_block_;
  const bool new_kept = new_size >= min_block_;
  if (old_kept == new_kept && (!old_kept || block_bytes(old_size) == block_bytes(new_size))) {
    // Both small (the base pool resizes), or one class that already has
    // room.
    if (!old_kept) ARROW_RETURN_NOT_OK(base_->Reallocate(old_size, new_size, alignment, ptr));
    allocated_.fetch_add(new_size - old_size, std::memory_order_relaxed);
    if (new_size > old_size) total_.fetch_add(new_size - old_size, std::memory_order_relaxed);
    return arrow::Status::OK();
  }
  uint8_t* fresh = nullptr;
  ARROW_RETURN_NOT_OK(Allocate(new_size, alignment, &fresh));
  std::memcpy(fresh, *ptr, static_cast<size_t>(std::min(old_size, new_size)));
  Free(*ptr, old_size, alignment);
  *ptr = fresh;
  return arrow::Status::OK();
}

void KeptBlocksPool::Free(uint8_t* buffer, int64_t size, int64_t alignment) {
  allocated_.fetch_sub(size, std::memory_order_relaxed);
  const int64_t bytes = block_bytes(size);
  if (size >= min_block_) {
    std::lock_guard lock(mu_);
    if (kept_ + bytes <= max_kept_) {
      free_[static_cast<size_t>(class_of(bytes))].push_back({buffer, alignment});
      kept_ += bytes;
      return;
    }
  }
  base_->Free(buffer, bytes, alignment);
}

void KeptBlocksPool::ReleaseUnused() {
  std::array<std::vector<Block>, kClasses> lists;
  {
    std::lock_guard lock(mu_);
    lists.swap(free_);
    kept_ = 0;
  }
  for (int c = 0; c < kClasses; ++c) {
    if (lists[static_cast<size_t>(c)].empty()) continue;
    const int top = c / 4;
    const int64_t base = int64_t{1} << top;
    const int64_t bytes = base + (c % 4) * (base >> 2);
    for (const Block& b : lists[static_cast<size_t>(c)]) base_->Free(b.data, bytes, b.alignment);
  }
  base_->ReleaseUnused();
}

int64_t KeptBlocksPool::kept_bytes() const {
  std::lock_guard lock(mu_);
  return kept_;
}

arrow::MemoryPool* scan_memory_pool() {
  // 256 KiB and larger: decompressed pages and decoded column buffers.
  // Never destroyed: Arrow buffers may outlive static destruction.
  static auto* pool = new KeptBlocksPool(arrow::default_memory_pool(), int64_t{256} << 10, int64_t{64} << 20);
  return pool;
}

const parquet::ReaderProperties& scan_reader_properties() {
  static const parquet::ReaderProperties props(scan_memory_pool());
  return props;
}

}  // namespace velk::node_sst
