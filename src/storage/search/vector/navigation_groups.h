#pragma once

// A kept navigation page laid out for the search that passes over rows it
// cannot keep: rows regrouped so that each block of lanes holds rows near one
// another, with each block's centre and the furthest its rows lie from it.
// A query far enough from a block's ball skips the block unscored. The
// grouping only decides the order blocks are scored in, never a score.

#include <cstdint>
#include <span>
#include <vector>

#include "core/node_id.h"
#include "storage/search/vector/distance_kernels.h"

namespace velk {

struct NavigationGroups {
  // The rows in `rows` order, kNavigationLanes slots to a block.
  NavigationLanes lanes;
  // Lane slot -> row of the page (kNoRow for a spare slot, whose codes
  // and scale are zero), and that row's node; whole blocks of slots.
  static constexpr uint32_t kNoRow = UINT32_MAX;
  std::vector<uint32_t> rows;
  std::vector<NodeId> ids;
  // One int8-coded centre per block.
  NavigationLanes centres;
  // Per block: at least the Euclidean distance of any of its rows from its
  // centre (each component of both a code times its scale, in single
  // precision, as the navigation kernels compute them).
  std::vector<float> radii;

  size_t blocks() const { return radii.size(); }
  uint64_t bytes() const {
    return lanes.bytes() + centres.bytes() + 4 * (rows.size() + radii.size()) + sizeof(NodeId) * ids.size();
  }
};

// `codes` holds `scales.size()` rows of `dim` codes, `ids` one per row.
// Deterministic.
NavigationGroups navigation_groups(std::span<const int8_t> codes, std::span<const float> scales,
                                   std::span<const NodeId> ids, size_t dim);

// The bytes navigation_groups keeps for a page of `rows` rows.
uint64_t navigation_groups_bytes(uint64_t rows, uint64_t dim);

// The least Euclidean distance from the query of any point within
// `radius` of a point whose computed distance (a navigation score, or a
// score in double precision) is `centre_distance`: a float no larger than
// such a point's navigation score or exact score rounded to float,
// rounding of both computations included. Not a number when nothing can be
// said. Used for a block's rows around its centre, and for a row's exact
// vector around its int8-coded one.
float euclidean_block_floor(float centre_distance, float radius, size_t dim);

}  // namespace velk
