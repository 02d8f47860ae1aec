#pragma once

#include <cstddef>
#include <string_view>

#include "storage/record/write_record.h"

namespace velk {

// Makes many SharedBytes at once, as replay does, with one heap allocation
// each (the string's own buffer) instead of two: the shared_ptr control
// blocks are carved from large chunks. A chunk is freed when the last payload
// carved from it is released, from whichever thread that happens on, so the
// payloads may outlive the pool. One thread uses a pool at a time.
class SharedBytesPool {
 public:
  SharedBytesPool() = default;
  ~SharedBytesPool();
  SharedBytesPool(const SharedBytesPool&) = delete;
  SharedBytesPool& operator=(const SharedBytesPool&) = delete;

  SharedBytes make(std::string_view bytes);

  struct Chunk;

 private:
  template <class T>
  friend struct SharedBytesPoolAllocator;
  void* take(size_t n);

  Chunk* chunk_ = nullptr;
};

}  // namespace velk
