#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace velk {

// An int8-quantised vector: element i stands for codes[i] * scale.
struct VecI8 {
  std::vector<int8_t> codes;
  float scale = 0.0f;

  bool operator==(const VecI8&) const = default;
};

// Symmetric quantisation against the largest finite magnitude. Non-finite
// elements are ignored for the scale and get code 0; an input without a
// non-zero finite element gives all-zero codes and scale 0.
VecI8 quantize_int8(std::span<const float> values);

}  // namespace velk
