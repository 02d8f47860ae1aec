#pragma once

// Keys of the memtable order as fixed-width sort images: the bulk paths
// sort these instead of the keys, and spread large sorts and builds over a
// few threads.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "core/node_id.h"
#include "core/runtime/runtime.h"

namespace velk::memtable_detail {

// A key's place in the memtable order as five words compared in turn: the
// kind with a number for the edge type (its rank among the batch's types,
// or while a batch is gathered the order it was first seen in), then the two
// ids as big-endian halves. Sorting these is several times faster than
// sorting the keys themselves.
struct KeyImage {
  uint64_t w[5];
  size_t index;  // breaks ties: of equal keys the later record sorts last

  bool same_key(const KeyImage& o) const {
    return w[0] == o.w[0] && w[1] == o.w[1] && w[2] == o.w[2] && w[3] == o.w[3] && w[4] == o.w[4];
  }
  // The order of keys alone, index ignored.
  bool key_less(const KeyImage& o) const {
    for (int i = 0; i < 5; ++i) {
      if (w[i] != o.w[i]) return w[i] < o.w[i];
    }
    return false;
  }
  bool operator<(const KeyImage& o) const {
    for (int i = 0; i < 5; ++i) {
      if (w[i] != o.w[i]) return w[i] < o.w[i];
    }
    return index < o.index;
  }
};

inline constexpr uint64_t kEdgeKind = uint64_t{1} << 32;

// An id's halves as big-endian words and back, inline: bulk builds convert
// millions of ids.
inline uint64_t be_word(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}
inline uint64_t high_word(const NodeId& id) { return be_word(id.uuid().bytes().data()); }
inline uint64_t low_word(const NodeId& id) { return be_word(id.uuid().bytes().data() + 8); }

inline NodeId id_of(uint64_t high, uint64_t low) {
  if constexpr (std::endian::native == std::endian::little) {
    high = std::byteswap(high);
    low = std::byteswap(low);
  }
  Uuid::Bytes b;
  std::memcpy(b.data(), &high, 8);
  std::memcpy(b.data() + 8, &low, 8);
  return NodeId(Uuid(b));
}

inline KeyImage node_image(const NodeId& id, size_t index) {
  return KeyImage{{0, high_word(id), low_word(id), 0, 0}, index};
}
inline KeyImage edge_image(uint32_t type, const NodeId& src, const NodeId& dst, size_t index) {
  return KeyImage{{kEdgeKind | type, high_word(src), low_word(src), high_word(dst), low_word(dst)}, index};
}
// The image of an edge's inverse key, its ends swapped.
inline KeyImage swapped_image(const KeyImage& im, size_t index) {
  return KeyImage{{im.w[0], im.w[3], im.w[4], im.w[1], im.w[2]}, index};
}

// Sorts `images` (by key, then index); `scratch` holds as many. A large
// batch is sorted on a few threads.
void sort_images(std::span<KeyImage> images, KeyImage* scratch);

// From this size a batch is sorted, and its leaves filled, on a few threads.
inline constexpr size_t kParallelWork = size_t{1} << 17;
// Threads for the parts of such a batch: the work is bound by memory
// latency, so up to 8 where the machine has them.
size_t work_threads();

// Calls fn(0) .. fn(parts - 1) and returns when all are done: parts go to
// the blocking pool while it has a thread free for them, the rest (and any
// dropped with the runtime before it started) run here. The caller may be a
// pool thread itself: it never waits for a part no thread will run.
template <class Fn>
void run_parts(size_t parts, Fn&& fn) {
  if (parts == 1) {
    fn(0);
    return;
  }
  runtime::Runtime& rt = runtime::Runtime::current_or_global();
  std::vector<std::atomic<bool>> done(parts);
  std::vector<runtime::Future<void>> spawned;
  spawned.reserve(parts - 1);
  {
    // The parts use this frame: it is not left, a throw included, while
    // one may still run.
    struct WaitAll {
      std::vector<runtime::Future<void>>& futures;
      ~WaitAll() {
        for (auto& f : futures) f.wait();
      }
    } wait_all{spawned};
    for (size_t i = 1; i < parts; ++i) {
      spawned.push_back(rt.spawn_blocking_or_inline([&, i] {
        fn(i);
        done[i].store(true, std::memory_order_release);
      }));
    }
    fn(0);
  }
  for (size_t i = 1; i < parts; ++i) {
    if (!done[i].load(std::memory_order_acquire)) fn(i);
  }
}

}  // namespace velk::memtable_detail
