#include "storage/record/shared_bytes_pool.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace velk {

namespace {

constexpr size_t kChunkBytes = 64 * 1024;
constexpr size_t kAlign = alignof(std::max_align_t);

constexpr size_t round_up(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

}  // namespace

// Counts the blocks still carved from it, plus one while the pool fills it.
struct SharedBytesPool::Chunk {
  std::atomic<size_t> live{1};
  size_t used = 0;
  size_t cap = 0;

  static Chunk* create(size_t cap) {
    void* raw = std::malloc(round_up(sizeof(Chunk)) + cap);
    if (raw == nullptr) throw std::bad_alloc();
    auto* c = new (raw) Chunk;
    c->cap = cap;
    return c;
  }
  std::byte* data() { return reinterpret_cast<std::byte*>(this) + round_up(sizeof(Chunk)); }
  void release() {
    if (live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      this->~Chunk();
      std::free(this);
    }
  }
};

// Each block carries its chunk in the aligned slot in front of it, so
// freeing needs no pool.
template <class T>
struct SharedBytesPoolAllocator {
  using value_type = T;
  SharedBytesPool* pool;

  explicit SharedBytesPoolAllocator(SharedBytesPool* p) : pool(p) {}
  template <class U>
  SharedBytesPoolAllocator(const SharedBytesPoolAllocator<U>& o) : pool(o.pool) {}

  T* allocate(size_t n) { return static_cast<T*>(pool->take(n * sizeof(T))); }
  void deallocate(T* p, size_t) {
    auto* slot = reinterpret_cast<std::byte*>(p) - kAlign;
    (*reinterpret_cast<SharedBytesPool::Chunk**>(slot))->release();
  }
  template <class U>
  bool operator==(const SharedBytesPoolAllocator<U>&) const {
    return true;
  }
};

SharedBytesPool::~SharedBytesPool() {
  if (chunk_ != nullptr) chunk_->release();
}

void* SharedBytesPool::take(size_t n) {
  static_assert(alignof(std::max_align_t) >= alignof(Chunk*));
  const size_t need = kAlign + round_up(n);
  if (chunk_ == nullptr || chunk_->cap - chunk_->used < need) {
    if (chunk_ != nullptr) chunk_->release();
    chunk_ = nullptr;
    chunk_ = Chunk::create(need > kChunkBytes ? need : kChunkBytes);
  }
  std::byte* slot = chunk_->data() + chunk_->used;
  chunk_->used += need;
  chunk_->live.fetch_add(1, std::memory_order_relaxed);
  *reinterpret_cast<Chunk**>(slot) = chunk_;
  return slot + kAlign;
}

SharedBytes SharedBytesPool::make(std::string_view bytes) {
  return std::allocate_shared<const std::string>(SharedBytesPoolAllocator<std::string>(this), bytes);
}

}  // namespace velk
