#pragma once

// Opening a vector base object: two round trips (magic and trailer in one
// batched read, then the footer), after which only the footer stays
// resident. Every rule of the layout is checked before a reader exists.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "storage/search/vector/distance_kernels.h"
#include "storage/search/vector/navigation_groups.h"
#include "storage/search/vector/vector_v5_format.h"
#include "storage/store/range_source.h"

namespace velk {

// What a search's workspace plan takes from the footer's pages: the largest
// raw navigation block, the largest exact block stored and raw together,
// and the largest stored navigation blocks, largest first (as many as one
// batch of reads can hold).
struct VectorV5PageExtents {
  uint64_t max_nav_raw = 0;
  uint64_t max_exact = 0;
  std::vector<uint64_t> largest_nav;
};

// Pages searches decoded, kept with a reader the cache set holds so that a
// repeated search neither fetches nor decompresses them again; switched off
// for a reader the cache did not keep.
struct VectorV5DecodedPages {
  explicit VectorV5DecodedPages(size_t pages) : navigation(pages), lanes(pages), exact(pages), gaps(pages) {}
  std::atomic<bool> enabled{true};
  std::mutex mu;
  std::vector<std::shared_ptr<const vector_v5::NavigationPage>> navigation;
  // Each navigation page's codes in the layout the scoring kernel reads,
  // near rows grouped in blocks.
  std::vector<std::shared_ptr<const NavigationGroups>> lanes;
  std::vector<std::shared_ptr<const std::vector<uint8_t>>> exact;
  // Per page and row, at least how far its exact vector lies from its
  // int8-coded one; none where that cannot be bounded.
  std::vector<std::shared_ptr<const std::vector<float>>> gaps;
  // The leaves' centroids in lanes, with the page each leaf owns, in node
  // order: every search ranks all of them.
  struct LeafLanes {
    std::vector<uint32_t> pages;
    NavigationLanes lanes;
  };
  std::shared_ptr<const LeafLanes> leaves;
  // Worked out by the first search, which every later one would repeat.
  std::shared_ptr<const VectorV5PageExtents> extents;
  // Searches in a row whose block floors passed no block over, and a
  // count of the searches that went without them: the walk order never
  // changes a hit, only how much is scored.
  std::atomic<uint32_t> floor_misses{0};
  std::atomic<uint32_t> floorless_searches{0};

  // The heap of every page of `footer`, decoded.
  static uint64_t estimate(const vector_v5::Footer& footer);
};

struct VectorV5Reader {
  vector_v5::Footer footer;
  std::shared_ptr<RangeSource> source;
  uint64_t object_len = 0;
  uint64_t footer_offset = 0;
  VectorMetric metric = VectorMetric::Cosine;
  // Null: every search decodes the pages it probes.
  std::shared_ptr<VectorV5DecodedPages> decoded;
};

// A copy of `reader` that keeps its decoded pages.
std::shared_ptr<const VectorV5Reader> with_decoded_pages(const VectorV5Reader& reader);

}  // namespace velk

namespace velk::vector_v5 {

StorageResult<std::shared_ptr<const VectorV5Reader>> open(std::shared_ptr<RangeSource> source,
                                                         uint64_t object_len);

// The footer's own rules, then the tree walk.
StorageResult<void> check_footer(const Footer& f, uint64_t footer_offset);
// Every node reached once from the root and every page owned by one leaf.
StorageResult<void> check_tree(const Footer& f);

// Checks and decompresses one fetched block; `name` is "navigation page" or
// "exact page".
StorageResult<std::vector<uint8_t>> decode_block(std::span<const uint8_t> stored, const VectorV5BlockRef& ref,
                                                 std::string_view name);

}  // namespace velk::vector_v5
