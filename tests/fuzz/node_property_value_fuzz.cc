// The canonical decoder of one node property value: what it accepts must
// encode back to exactly its input.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "storage/sst/nodes/node_property_pages.h"

using namespace velk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const NodePropertyLimits limits;
  auto v = NodePropertyPages::decode_value(std::span<const uint8_t>(data, size), limits);
  if (!v) return 0;
  uint64_t elements = 0;
  auto measured = NodePropertyPages::measure_value(*v, 0, elements, limits);
  VELK_FUZZ_CHECK(measured && *measured == size, "a decoded value measures its input length");
  std::vector<uint8_t> out;
  ChecksumWriter w([&](std::span<const uint8_t> b) -> StorageResult<void> {
    out.insert(out.end(), b.begin(), b.end());
    return {};
  });
  VELK_FUZZ_CHECK(NodePropertyPages::write_value(*v, w).has_value(), "a decoded value writes");
  VELK_FUZZ_CHECK(out == std::vector<uint8_t>(data, data + size), "a decoded value re-encodes to its input");
  return 0;
}
