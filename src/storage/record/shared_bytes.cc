#include "storage/record/shared_bytes.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace velk {

namespace {

// The block header and its bytes in one allocation.
struct InlineBlock {
  static void destroy(SharedBytes::Block* b) noexcept {
    b->~Block();
    std::free(b);
  }
};

}  // namespace

// Keeps a shared string alive behind the block header.
struct WrappedBlock {
  SharedBytes::Block block;
  std::shared_ptr<const std::string> owner;
};

SharedBytes::Block* SharedBytes::Block::make(std::size_t capacity) {
  constexpr std::size_t header = (sizeof(Block) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                                 alignof(std::max_align_t);
  void* raw = std::malloc(header + capacity);
  if (raw == nullptr) throw std::bad_alloc();
  return new (raw) Block(static_cast<char*>(raw) + header, capacity, &InlineBlock::destroy);
}

SharedBytes::Block* SharedBytes::Block::wrap(std::shared_ptr<const std::string> s) {
  auto* w = new WrappedBlock{Block(const_cast<char*>(s->data()), s->size(),
                                   [](Block* b) noexcept { delete reinterpret_cast<WrappedBlock*>(b); }),
                             std::move(s)};
  static_assert(offsetof(WrappedBlock, block) == 0);
  return &w->block;
}

SharedBytes SharedBytes::adopt(Block* block, std::string_view bytes) {
  const auto offset = static_cast<std::size_t>(bytes.data() - block->data());
  if (offset == 0 && bytes.size() == block->size()) return SharedBytes(block, 0, kWhole);
  if (offset <= kWhole && bytes.size() < kWhole) {
    return SharedBytes(block, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(bytes.size()));
  }
  // Past what sixteen bytes can name: a copy of its own.
  SharedBytes copy(bytes);
  block->release();
  return copy;
}

SharedBytes::SharedBytes(std::string_view bytes) {
  Block* b = Block::make(bytes.size());
  if (!bytes.empty()) std::memcpy(b->mutable_data(), bytes.data(), bytes.size());
  *this = SharedBytes(b, 0, kWhole);
}

SharedBytes::SharedBytes(std::shared_ptr<const std::string> s) {
  if (s) *this = SharedBytes(Block::wrap(std::move(s)), 0, kWhole);
}

SharedBytes SharedBytes::Block::slice(std::string_view bytes) noexcept {
  retain();
  return adopt(this, bytes);
}

SharedBytes SharedBytes::Cutter::cut(std::string_view bytes) noexcept {
  --left_;
  return adopt(block_, bytes);
}

}  // namespace velk
