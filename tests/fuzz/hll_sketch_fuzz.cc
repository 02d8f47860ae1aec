// The node-table distinct-count sketch decoder, and the arithmetic run on
// whatever register values a decoded sketch holds.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.h"
#include "storage/sst/nodes/hll_sketch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = velk::HllSketch::decode(std::span<const uint8_t>(data, size));
  if (!s) return 0;
  (void)s->distinct_count();
  velk::HllSketch other = *s;
  VELK_FUZZ_CHECK(other.merge(*s).has_value(), "a sketch merges with itself");
  VELK_FUZZ_CHECK(s->encode() == std::vector<uint8_t>(data, data + size) || data[6] != 0 || data[7] != 0,
                  "a sketch with zero reserved bytes re-encodes to its input");
  return 0;
}
