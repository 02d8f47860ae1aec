#pragma once

// The IEEE 754 total order (-NaN < -inf < ... < -0.0 < +0.0 < ... < +NaN)
// as a plain signed integer order, for heaps and sorts of scores.

#include <bit>
#include <cstdint>

namespace velk::ann {

inline int32_t total_order_key(float f) {
  const int32_t i = std::bit_cast<int32_t>(f);
  return i ^ ((i >> 31) & 0x7fffffff);
}

inline int64_t total_order_key(double d) {
  const int64_t i = std::bit_cast<int64_t>(d);
  return i ^ ((i >> 63) & 0x7fffffffffffffffLL);
}

}  // namespace velk::ann
