#include "core/quantize.h"

#include <algorithm>
#include <cmath>

namespace velk {

VecI8 quantize_int8(std::span<const float> values) {
  VecI8 out;
  out.codes.assign(values.size(), 0);
  float max_abs = 0.0f;
  for (float x : values) {
    if (std::isfinite(x)) max_abs = std::max(max_abs, std::fabs(x));
  }
  if (max_abs == 0.0f) return out;
  // Float arithmetic throughout, so results match across callers bit for bit.
  const float scale = max_abs / 127.0f;
  out.scale = scale;
  for (size_t i = 0; i < values.size(); ++i) {
    float x = values[i];
    if (!std::isfinite(x)) continue;
    float q = std::round(x / scale);  // ties away from zero
    if (std::isnan(q)) continue;      // 0 / 0 when a subnormal maximum underflows the scale
    q = std::clamp(q, -127.0f, 127.0f);
    out.codes[i] = static_cast<int8_t>(q);
  }
  return out;
}

}  // namespace velk
