#include "storage/search/vector/navigation_groups.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/byte_codec.h"
#include "core/result.h"

namespace velk {

namespace {

constexpr uint32_t kNoRow = NavigationGroups::kNoRow;

// Eight sums side by side, so that the compiler can keep them in one
// vector: grouping needs rows ordered by nearness, not exact distances.
float distance_squared(const float* a, const float* b, size_t dim) {
  float part[8] = {};
  size_t i = 0;
  for (; i + 8 <= dim; i += 8) {
    for (size_t j = 0; j < 8; ++j) {
      const float d = a[i + j] - b[i + j];
      part[j] += d * d;
    }
  }
  float s = 0.0f;
  for (; i < dim; ++i) {
    const float d = a[i] - b[i];
    s += d * d;
  }
  for (float x : part) s += x;
  return s;
}

// At most this many blocks for `rows` rows: a quarter more than full blocks
// need, so that a block can stop short of rows far from the rest.
size_t block_budget(size_t rows) {
  const size_t full = (rows + kNavigationLanes - 1) / kNavigationLanes;
  return full + (full + 3) / 4;
}

// Blocks filled one at a time: the row left furthest from the rows' mean
// starts a block and takes the rows left nearest to it, up to a full block
// or, while spare slots remain, up to a row much further than the nearest.
// Outlying rows are placed first and near rows share blocks, which keeps the
// blocks' balls small. Spare slots are kNoRow.
std::vector<uint32_t> grouped_order(const std::vector<float>& c, size_t n, size_t dim) {
  std::vector<uint32_t> order;
  std::vector<double> mean(dim, 0.0);
  for (size_t r = 0; r < n; ++r) {
    for (size_t i = 0; i < dim; ++i) mean[i] += c[r * dim + i];
  }
  std::vector<float> centre(dim);
  for (size_t i = 0; i < dim; ++i) centre[i] = static_cast<float>(mean[i] / static_cast<double>(std::max<size_t>(n, 1)));
  std::vector<uint32_t> left(n);
  std::vector<float> from_centre(n);
  for (size_t r = 0; r < n; ++r) {
    left[r] = static_cast<uint32_t>(r);
    from_centre[r] = distance_squared(c.data() + r * dim, centre.data(), dim);
  }
  // Furthest from the mean first; ties to the smaller row.
  std::sort(left.begin(), left.end(), [&](uint32_t x, uint32_t y) {
    return from_centre[x] != from_centre[y] ? from_centre[x] > from_centre[y] : x < y;
  });
  // Less what the last block may leave unfilled.
  size_t spare = block_budget(n) * kNavigationLanes - n;
  spare = spare > kNavigationLanes - 1 ? spare - (kNavigationLanes - 1) : 0;
  std::vector<std::pair<float, uint32_t>> near;
  std::vector<uint32_t> block, rest;
  while (!left.empty()) {
    const uint32_t seed = left.front();
    near.clear();
    for (size_t j = 1; j < left.size(); ++j) {
      near.push_back({distance_squared(c.data() + size_t{left[j]} * dim, c.data() + size_t{seed} * dim, dim), left[j]});
    }
    const size_t take = std::min(near.size(), kNavigationLanes - 1);
    std::partial_sort(near.begin(), near.begin() + static_cast<ptrdiff_t>(take), near.end());
    block.assign(1, seed);
    for (size_t j = 0; j < take; ++j) {
      // (Squared distances: 2.56 is 1.6 times as far.)
      const size_t short_by = kNavigationLanes - 1 - j;
      if (j >= 3 && near[j].first > 2.56f * near[0].first && short_by <= spare) {
        spare -= short_by;
        break;
      }
      block.push_back(near[j].second);
    }
    order.insert(order.end(), block.begin(), block.end());
    order.resize((order.size() + kNavigationLanes - 1) / kNavigationLanes * kNavigationLanes, kNoRow);
    std::sort(block.begin(), block.end());
    rest.clear();
    for (uint32_t r : left) {
      if (!std::binary_search(block.begin(), block.end(), r)) rest.push_back(r);
    }
    left.swap(rest);
  }
  return order;
}

// The upper bound's slack for each operation rounded on the way: far more
// than the rounding of sums of `dim` terms can lose.
double slack(size_t dim) { return static_cast<double>(dim + 16) * std::ldexp(1.0, -21); }

}  // namespace

NavigationGroups navigation_groups(std::span<const int8_t> codes, std::span<const float> scales,
                                   std::span<const NodeId> ids, size_t dim) {
  const size_t n = scales.size();
  VELK_ASSERT(codes.size() >= n * dim && ids.size() >= n, "navigation groups need every row's codes and node");
  // Each component as the navigation kernels compute it.
  std::vector<float> c(n * dim);
  for (size_t r = 0; r < n; ++r) {
    for (size_t i = 0; i < dim; ++i) c[r * dim + i] = static_cast<float>(codes[r * dim + i]) * scales[r];
  }
  NavigationGroups out;
  // Grouped a stretch of rows at a time, so that the work stays linear in
  // the page's rows.
  constexpr size_t kStretch = 1024;
  for (size_t from = 0; from < n; from += kStretch) {
    const size_t count = std::min(kStretch, n - from);
    const std::vector<float> part(c.begin() + static_cast<ptrdiff_t>(from * dim),
                                  c.begin() + static_cast<ptrdiff_t>((from + count) * dim));
    for (uint32_t r : grouped_order(part, count, dim)) {
      out.rows.push_back(r == kNoRow ? kNoRow : static_cast<uint32_t>(from + r));
    }
  }
  const size_t slots = out.rows.size();
  std::vector<int8_t> grouped(slots * dim, 0);
  std::vector<float> grouped_scales(slots, 0.0f);
  out.ids.resize(slots);
  for (size_t s = 0; s < slots; ++s) {
    const uint32_t r = out.rows[s];
    if (r == kNoRow) continue;
    out.ids[s] = ids[r];
    std::copy_n(codes.data() + size_t{r} * dim, dim, grouped.data() + s * dim);
    grouped_scales[s] = scales[r];
  }
  out.lanes = navigation_lane_layout(grouped, grouped_scales, dim);

  const size_t blocks = slots / kNavigationLanes;
  // Each centre is itself int8-coded, so that a query is measured against
  // all of them by the navigation kernel; the radius is measured from the
  // coded centre, so the coding costs the bound nothing but a little width.
  std::vector<int8_t> centre_codes(blocks * dim);
  std::vector<float> centre_scales(blocks);
  std::vector<float> centre(dim);
  out.radii.resize(blocks);
  std::vector<double> sum(dim);
  for (size_t b = 0; b < blocks; ++b) {
    const size_t first = b * kNavigationLanes, last = first + kNavigationLanes;
    std::fill(sum.begin(), sum.end(), 0.0);
    size_t held = 0;
    for (size_t s = first; s < last; ++s) {
      if (out.rows[s] == kNoRow) continue;
      const float* row = c.data() + size_t{out.rows[s]} * dim;
      for (size_t i = 0; i < dim; ++i) sum[i] += row[i];
      ++held;
    }
    double peak = 0.0;
    for (size_t i = 0; i < dim; ++i) {
      sum[i] /= static_cast<double>(std::max<size_t>(held, 1));
      peak = std::max(peak, std::fabs(sum[i]));
    }
    const float scale = static_cast<float>(peak / 127.0);
    int8_t* codes_b = centre_codes.data() + b * dim;
    for (size_t i = 0; i < dim; ++i) {
      double code = scale > 0.0f ? std::round(sum[i] / static_cast<double>(scale)) : 0.0;
      if (!std::isfinite(code)) code = 0.0;  // rows out of range: their radius bounds nothing
      codes_b[i] = static_cast<int8_t>(std::clamp(code, -127.0, 127.0));
      centre[i] = static_cast<float>(codes_b[i]) * scale;
    }
    centre_scales[b] = scale;
    // Measured in double precision, then widened and rounded up.
    double radius = 0.0;
    for (size_t s = first; s < last; ++s) {
      if (out.rows[s] == kNoRow) continue;
      const float* row = c.data() + size_t{out.rows[s]} * dim;
      double d2 = 0.0;
      for (size_t i = 0; i < dim; ++i) {
        const double d = static_cast<double>(row[i]) - static_cast<double>(centre[i]);
        d2 += d * d;
      }
      radius = std::max(radius, std::sqrt(d2));
    }
    radius *= 1.0 + slack(dim);
    float r = static_cast<float>(radius);
    if (static_cast<double>(r) < radius) r = std::nextafter(r, std::numeric_limits<float>::infinity());
    // A radius out of float range bounds nothing.
    out.radii[b] = std::isfinite(r) ? r : std::numeric_limits<float>::infinity();
  }
  out.centres = navigation_lane_layout(centre_codes, centre_scales, dim);
  return out;
}

uint64_t navigation_groups_bytes(uint64_t rows, uint64_t dim) {
  const uint64_t blocks = block_budget(rows);
  const uint64_t slots = blocks * kNavigationLanes;
  const uint64_t centre_slots = (blocks + kNavigationLanes - 1) / kNavigationLanes * kNavigationLanes;
  using byte_codec::saturating_add, byte_codec::saturating_mul;
  const uint64_t codes = saturating_mul(saturating_add(slots, centre_slots), dim);
  return saturating_add(codes, (8 + sizeof(NodeId)) * slots + 4 * centre_slots + 4 * blocks);
}

float euclidean_block_floor(float centre_distance, float radius, size_t dim) {
  // Triangle inequality: a row lies no nearer than the centre's distance
  // less the radius. Both the centre's distance and the row's score lose a
  // little to rounding: take the slack off each.
  if (!std::isfinite(centre_distance)) return std::numeric_limits<float>::quiet_NaN();
  const double keep = 1.0 - slack(dim);
  const double floor = (static_cast<double>(centre_distance) * keep - static_cast<double>(radius)) * keep;
  // Near zero, sums of squares may underflow: no claim there.
  if (!(floor > 1e-15)) return std::numeric_limits<float>::quiet_NaN();
  float f = static_cast<float>(floor);
  if (static_cast<double>(f) > floor) f = std::nextafter(f, 0.0f);
  return f;
}

}  // namespace velk
