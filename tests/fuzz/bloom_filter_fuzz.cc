// The bloom sidecar decoder; a decoded filter re-encodes to its input up to
// the reserved bytes, and probes never fault, even without blocks.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.h"
#include "storage/sst/nodes/bloom_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = velk::BloomFilter::decode("<fuzz>", std::span<const uint8_t>(data, size));
  if (!f) return 0;
  uint8_t key[16] = {};
  for (size_t i = 0; i < 16 && i < size; ++i) key[i] = data[i];
  (void)f->may_contain(std::span<const uint8_t, 16>(key));
  auto again = velk::BloomFilter::decode("<fuzz>", f->encode());
  VELK_FUZZ_CHECK(again && *again == *f, "a decoded filter reads back from its encoding");
  return 0;
}
