#pragma once

// The arithmetic of vector search. Every sum is a single-precision (or, for
// the final score, double-precision) accumulation from -0.0 in index order,
// so results equal a plain loop bit for bit and decide result order and ties
// the same way on every machine. The build turns off floating-point
// contraction project-wide for the same reason.

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace velk::ann {

// One int8-coded vector: component i stands for codes[i] * scale.
struct Int8Code {
  std::vector<int8_t> codes;
  float scale = 0.0f;
};

// The rows a graph navigates over, addressed by row number.
struct CosineF32 {
  std::vector<std::vector<float>> rows;
};
struct EuclideanF32 {
  std::vector<std::vector<float>> rows;
};
struct Int8Cosine {
  std::vector<Int8Code> rows;
};

// Distances: smaller is nearer. The row number must name a row of the space.
float cosine_distance(const CosineF32& space, std::span<const float> query, uint32_t row);
float euclidean_distance(const EuclideanF32& space, std::span<const float> query, uint32_t row);
float int8_cosine_distance(const Int8Cosine& space, std::span<const float> query, uint32_t row);

// Distances of `rows.size()` rows at once into `out` (same size), each
// bit-identical to the single-row kernel. Rows are scored a lane per row, so
// independent sums overlap; no row's sum is ever split.
void cosine_distances(const CosineF32& space, std::span<const float> query, std::span<const uint32_t> rows,
                      std::span<float> out);
void euclidean_distances(const EuclideanF32& space, std::span<const float> query, std::span<const uint32_t> rows,
                         std::span<float> out);

// The same distances on borrowed vectors, for callers that hold rows in
// their own buffers (pages, spools).
float cosine_distance_f32(std::span<const float> query, std::span<const float> stored);
float euclidean_distance_f32(std::span<const float> query, std::span<const float> stored);
float int8_cosine_distance_f32(std::span<const float> query, std::span<const int8_t> codes, float scale);

// Appends one component to every row so that, under the cosine kernel, rows
// order by decreasing inner product with a query that got a 0 appended.
void mips_augment(std::vector<std::vector<float>>& rows);

}  // namespace velk::ann

namespace velk {

// Metric codes as stored in index descriptors and footers.
inline constexpr uint32_t kMetricCosine = 0;
inline constexpr uint32_t kMetricDot = 1;
inline constexpr uint32_t kMetricEuclidean = 2;

// The exact score a user sees, in double precision: cosine similarity (0),
// dot product (1) or, for any other code, Euclidean distance.
double vector_metric_score(uint32_t metric, std::span<const float> stored, std::span<const float> query);

// vector_metric_score of each of `stored` against one query into `out` (same
// size): bit-identical to scoring each alone, four rows' sums running side
// by side.
void vector_metric_scores(uint32_t metric, std::span<const std::span<const float>> stored,
                          std::span<const float> query, std::span<double> out);

// Rows of one length regrouped so that many can be scored side by side:
// blocks of kScoreLanes rows, each stored component-major; a row short of a
// full last block is all zeros. Every row must hold exactly `dim` values.
inline constexpr size_t kScoreLanes = 16;
std::vector<float> score_lane_layout(std::span<const std::span<const float>> rows, size_t dim);

// The widest hand-written kernels the lane and block scores below may use
// (they use the widest the machine has up to it; every level gives the same
// bits). Tests lower it to compare the levels on one machine.
enum class VectorKernelLevel : int { Generic = 0, Avx2 = 1, Avx512 = 2 };
void cap_vector_kernels(VectorKernelLevel level);

// vector_metric_score of each of `out.size()` rows held in `lanes` (the
// layout above, rows as long as the query) into `out`; bit-identical to
// scoring each row alone.
void vector_metric_lane_scores(uint32_t metric, std::span<const float> lanes, std::span<const float> query,
                               std::span<double> out);

// For each of `out.size()` rows held in `lanes` (the layout above, rows as
// long as the query), a number no larger than the double-precision sum of
// squares whose root is the row's Euclidean score; minus infinity where
// single precision overflowed. It costs a fraction of the scores, so a scan
// can leave unscored the rows that cannot reach its bar.
void euclidean_lane_lower_bounds(std::span<const float> lanes, std::span<const float> query, std::span<double> out);

// The coarse score a partitioned index ranks pages and candidates by: a
// query against one int8-coded row (component i stands for codes[i] *
// scale), in metric `metric`: dot product, Euclidean distance or, for any
// other code, cosine similarity. `codes` holds at least `query.size()` codes.
float navigation_score(uint32_t metric, std::span<const float> query, std::span<const int8_t> codes, float scale);

// Many int8-coded rows regrouped so that they can be scored side by side:
// blocks of kNavigationLanes rows, the codes of each block stored
// component-major with one scale per row; a row short of a full last block
// has zero codes and scale. Codes stay int8 (a quarter of the bytes of their
// components) and are scaled as navigation_score scales them.
inline constexpr size_t kNavigationLanes = 16;
struct NavigationLanes {
  std::vector<int8_t> codes;
  std::vector<float> scales;

  uint64_t bytes() const { return codes.size() + 4 * scales.size(); }
};
NavigationLanes navigation_lane_layout(std::span<const int8_t> codes, std::span<const float> scales, size_t dim);

// navigation_score of each of `out.size()` rows held in `lanes` (the layout
// above, rows of `query.size()` components) into `out`; bit-identical to
// scoring each row alone.
void navigation_scores(uint32_t metric, std::span<const float> query, const NavigationLanes& lanes,
                       std::span<float> out);

// VELKDB_VECTOR_WHOLE_CODE_LOADS=1: the AVX2 kernel loads a dimension's codes
// whole and splits them (the old road). A caller scoring many batches reads
// it once and hands it to the overload below.
bool navigation_whole_code_loads();
void navigation_scores(uint32_t metric, std::span<const float> query, const NavigationLanes& lanes,
                       std::span<float> out, bool whole_code_loads);

// The same for the `out.size()` rows from block `first_block` of `lanes` on,
// for callers that pick blocks out of order (nothing after them is fetched
// ahead).
void navigation_block_scores(uint32_t metric, std::span<const float> query, const NavigationLanes& lanes,
                             size_t first_block, std::span<float> out);

// The 2 x kNavigationLanes rows of block `block_a` of `lanes_a` and block
// `block_b` of `lanes_b` (one block of the same lanes twice is allowed),
// scored side by side for callers that take blocks one or two at a time
// from all over; bit-identical to navigation_block_scores of each.
// Euclidean only: a block whose every row is certain to lie further than
// `bound` may be given up part way, its rows then holding scores above
// `bound` but not their own (callers turn such rows away unread).
void navigation_block_pair_scores(uint32_t metric, std::span<const float> query, const NavigationLanes& lanes_a,
                                  size_t block_a, const NavigationLanes& lanes_b, size_t block_b,
                                  std::span<float, 2 * kNavigationLanes> out,
                                  float bound = std::numeric_limits<float>::infinity());

}  // namespace velk
