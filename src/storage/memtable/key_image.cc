#include "storage/memtable/key_image.h"

#include <algorithm>
#include <iterator>
#include <thread>

namespace velk::memtable_detail {

namespace {

constexpr unsigned kImageBytes = 40;

// Byte `b` of the 40 bytes the five words make, most significant first.
unsigned image_byte(const KeyImage& im, unsigned b) {
  return static_cast<unsigned>(im.w[b >> 3] >> (56 - 8 * (b & 7))) & 0xFF;
}

// The first byte at or after `from` where the images of [a, a + n) differ,
// or 40 when their keys are all equal. One pass over all five words: ids
// often share long prefixes (one edge type, a common high half), which a
// pass per byte would walk again and again.
unsigned first_difference(const KeyImage* a, size_t n, unsigned from) {
  uint64_t diff[5] = {0, 0, 0, 0, 0};
  const unsigned w0 = from >> 3;
  for (size_t i = 1; i < n; ++i) {
    for (unsigned k = w0; k < 5; ++k) diff[k] |= a[i].w[k] ^ a[0].w[k];
  }
  for (unsigned k = w0; k < 5; ++k) {
    // Bytes before `from` are shared by the whole group, so a difference
    // found in this word lies at or after it.
    if (diff[k] != 0) return k * 8 + static_cast<unsigned>(std::countl_zero(diff[k])) / 8;
  }
  return kImageBytes;
}

// Below this a group is left to a comparison sort.
constexpr size_t kSmallSort = 48;

// Scatters the `n` images at `src`, which differ first at byte `d`, into
// `dst` by that byte (stable), with `count` per byte value and `start` where
// each value's group begins.
void scatter(const KeyImage* src, KeyImage* dst, size_t n, unsigned d, size_t (&count)[256], size_t (&start)[256]) {
  std::fill(std::begin(count), std::end(count), 0);
  for (size_t i = 0; i < n; ++i) ++count[image_byte(src[i], d)];
  size_t next[256];
  size_t at = 0;
  for (unsigned b = 0; b < 256; ++b) {
    start[b] = next[b] = at;
    at += count[b];
  }
  for (size_t i = 0; i < n; ++i) dst[next[image_byte(src[i], d)]++] = src[i];
}

// Most-significant-byte radix sort of the `n` images at `src`, whose bytes
// before `from` are all equal, with `dst` (as large) as the other buffer;
// the sorted images end in `dst` when `into_dst`, else in `src`. Levels
// scatter back and forth between the buffers instead of copying back, and
// skip the leading bytes a group shares. Scatters are stable, so records of
// one key keep their input order; small groups fall back to a comparison
// sort, which orders them by index too.
void radix_sort(KeyImage* src, KeyImage* dst, size_t n, unsigned from, bool into_dst) {
  const unsigned d = n <= kSmallSort ? kImageBytes : first_difference(src, n, from);
  if (d == kImageBytes) {
    if (!std::is_sorted(src, src + n)) std::sort(src, src + n);
    if (into_dst) std::copy(src, src + n, dst);
    return;
  }
  size_t count[256];
  size_t start[256];
  scatter(src, dst, n, d, count, start);
  // The groups now sit in `dst`: sorting each from there lands it in `dst`
  // unless it is sent back.
  for (unsigned b = 0; b < 256; ++b) {
    if (count[b] != 0) radix_sort(dst + start[b], src + start[b], count[b], d + 1, !into_dst);
  }
}

// Staging and replay hand records over in LSN order, often already in key
// order (ascending ids); the check is cheap next to a sort. Otherwise a
// radix sort: images are wide and random ids make a comparison sort pay a
// cache miss for every few comparisons. `scratch` holds as many images. A
// large batch has its first pass's groups sorted on a few threads.
}  // namespace

void sort_images(std::span<KeyImage> images, KeyImage* scratch) {
  if (std::is_sorted(images.begin(), images.end())) return;
  const size_t n = images.size();
  KeyImage* a = images.data();
  if (n < kParallelWork) {
    radix_sort(a, scratch, n, 0, false);
    return;
  }
  const unsigned d = first_difference(a, n, 0);
  if (d == kImageBytes) {
    std::sort(a, a + n);
    return;
  }
  size_t count[256];
  size_t start[256];
  scatter(a, scratch, n, d, count, start);
  // Runs of whole groups of about n / work_threads() images each; the groups
  // are disjoint, so the runs need no coordination. Each lands back in `a`.
  struct Run {
    unsigned first, last;
  };
  std::vector<Run> runs;
  size_t begin = 0, at = 0;
  unsigned first = 0;
  for (unsigned b = 0; b < 256; ++b) {
    at += count[b];
    if (at - begin < n / work_threads() && b != 255) continue;
    runs.push_back(Run{first, b});
    begin = at;
    first = b + 1;
  }
  run_parts(runs.size(), [&](size_t i) {
    for (unsigned g = runs[i].first; g <= runs[i].last; ++g) {
      if (count[g] != 0) radix_sort(scratch + start[g], a + start[g], count[g], d + 1, true);
    }
  });
}

size_t work_threads() {
  static const size_t n = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 8);
  return n;
}

}  // namespace velk::memtable_detail
