#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace velk {

struct WrappedBlock;

// Immutable bytes shared between the staged batch, the log and the memtable:
// a slice of a reference-counted block. A block is one record's own copy, or
// a large buffer many records point into (the staged segment's chunks, a
// segment read back at open), so a record costs no allocation of its own.
// Sixteen bytes; copies share, and a null value is a tombstone's payload.
class SharedBytes {
 public:
  class Block;
  class Cutter;

  SharedBytes() noexcept = default;
  SharedBytes(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor)
  // One block holding a copy of `bytes` (empty is not null).
  explicit SharedBytes(std::string_view bytes);
  explicit SharedBytes(const std::string& bytes) : SharedBytes(std::string_view(bytes)) {}
  explicit SharedBytes(const char* bytes) : SharedBytes(std::string_view(bytes)) {}
  // Keeps `s` alive as the block (null stays null).
  SharedBytes(std::shared_ptr<const std::string> s);  // NOLINT(google-explicit-constructor)

  SharedBytes(const SharedBytes& o) noexcept : block_(o.block_), offset_(o.offset_), size_(o.size_) { retain(); }
  SharedBytes(SharedBytes&& o) noexcept : block_(o.block_), offset_(o.offset_), size_(o.size_) {
    o.block_ = nullptr;
  }
  SharedBytes& operator=(const SharedBytes& o) noexcept {
    SharedBytes copy(o);
    swap(copy);
    return *this;
  }
  SharedBytes& operator=(SharedBytes&& o) noexcept {
    SharedBytes moved(std::move(o));
    swap(moved);
    return *this;
  }
  ~SharedBytes() { release(); }

  void swap(SharedBytes& o) noexcept {
    std::swap(block_, o.block_);
    std::swap(offset_, o.offset_);
    std::swap(size_, o.size_);
  }
  void reset() noexcept { SharedBytes().swap(*this); }

  explicit operator bool() const noexcept { return block_ != nullptr; }
  inline const char* data() const noexcept;
  inline std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  std::string_view view() const noexcept { return block_ ? std::string_view(data(), size()) : std::string_view(); }
  std::string to_string() const { return std::string(view()); }

  // Pointer-like access, as the bytes were once a shared string.
  std::string_view operator*() const noexcept { return view(); }
  struct Arrow {
    std::string_view v;
    const std::string_view* operator->() const noexcept { return &v; }
  };
  Arrow operator->() const noexcept { return Arrow{view()}; }

  // Identity: the same bytes of the same block (as shared pointers compare).
  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
    return a.block_ == b.block_ && (!a.block_ || (a.offset_ == b.offset_ && a.size_ == b.size_));
  }
  friend bool operator==(const SharedBytes& a, std::nullptr_t) noexcept { return !a.block_; }

 private:
  friend class Block;
  friend class Cutter;
  // A size of kWhole stands for the whole block, which may pass 4 GiB.
  static constexpr std::uint32_t kWhole = 0xFFFFFFFFu;
  SharedBytes(Block* block, std::uint32_t offset, std::uint32_t size) noexcept
      : block_(block), offset_(offset), size_(size) {}
  // A slice of `block` with a reference already taken for it.
  static SharedBytes adopt(Block* block, std::string_view bytes);
  inline void retain() const noexcept;
  inline void release() noexcept;

  Block* block_ = nullptr;
  std::uint32_t offset_ = 0;
  std::uint32_t size_ = 0;
};

// A reference-counted run of bytes. Held through `Ref`, and by the slices
// cut from it.
class SharedBytes::Block {
 public:
  // A writable block of `capacity` bytes: the writer fills it before it
  // hands out slices covering what it wrote.
  static Block* make(std::size_t capacity);
  // A block over `s`'s bytes, keeping `s` alive.
  static Block* wrap(std::shared_ptr<const std::string> s);

  char* mutable_data() noexcept { return base_; }
  const char* data() const noexcept { return base_; }
  std::size_t size() const noexcept { return size_; }

  // A slice of this block, taking a reference; `bytes` must lie inside it.
  SharedBytes slice(std::string_view bytes) noexcept;

  void retain(std::uint64_t n = 1) noexcept { refs_.fetch_add(n, std::memory_order_relaxed); }
  void release(std::uint64_t n = 1) noexcept {
    if (refs_.fetch_sub(n, std::memory_order_acq_rel) == n) destroy();
  }

  // One reference, released at destruction.
  class Ref {
   public:
    Ref() = default;
    explicit Ref(Block* adopted) noexcept : b_(adopted) {}
    Ref(const Ref& o) noexcept : b_(o.b_) {
      if (b_) b_->retain();
    }
    Ref(Ref&& o) noexcept : b_(o.b_) { o.b_ = nullptr; }
    Ref& operator=(Ref o) noexcept {
      std::swap(b_, o.b_);
      return *this;
    }
    ~Ref() {
      if (b_) b_->release();
    }
    Block* get() const noexcept { return b_; }
    Block* operator->() const noexcept { return b_; }
    explicit operator bool() const noexcept { return b_ != nullptr; }

   private:
    Block* b_ = nullptr;
  };

 private:
  friend class SharedBytes;
  friend struct WrappedBlock;
  using Destroy = void (*)(Block*) noexcept;
  Block(char* base, std::size_t size, Destroy destroy) : base_(base), size_(size), destroy_(destroy) {}
  void destroy() noexcept { destroy_(this); }

  std::atomic<std::uint64_t> refs_{1};
  char* base_;
  std::size_t size_;
  Destroy destroy_;
};

// Cuts up to `n` slices of one block with one reference-count update, for
// the bulk loops where a per-slice atomic would bounce the block's line
// between threads; the slices not cut are given back at destruction.
class SharedBytes::Cutter {
 public:
  Cutter(Block* block, std::uint64_t n) noexcept : block_(block), left_(n) {
    if (n) block_->retain(n);
  }
  Cutter(const Cutter&) = delete;
  Cutter& operator=(const Cutter&) = delete;
  ~Cutter() {
    if (left_) block_->release(left_);
  }
  // `bytes` lies inside the block; at most `n` calls.
  SharedBytes cut(std::string_view bytes) noexcept;

 private:
  Block* block_;
  std::uint64_t left_;
};

inline const char* SharedBytes::data() const noexcept { return block_ ? block_->data() + offset_ : nullptr; }
inline std::size_t SharedBytes::size() const noexcept {
  return size_ == kWhole && block_ ? block_->size() : size_;
}
inline void SharedBytes::retain() const noexcept {
  if (block_) block_->retain();
}
inline void SharedBytes::release() noexcept {
  if (block_) block_->release();
  block_ = nullptr;
}

}  // namespace velk
