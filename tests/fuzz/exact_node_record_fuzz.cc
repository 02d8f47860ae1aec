// The exact node record decoder: bounded allocation on any header, and a
// decoded record encodes to one that decodes to the same LSN and payload.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.h"
#include "storage/sst/nodes/exact_node_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = velk::exact_node_record::decode(std::span<const uint8_t>(data, size));
  if (!r) return 0;
  auto bytes = velk::exact_node_record::encode(velk::NodeSstRow{r->payload, velk::NodeId(), r->lsn});
  VELK_FUZZ_CHECK(bytes.has_value(), "a decoded record encodes");
  auto back = velk::exact_node_record::decode(*bytes);
  VELK_FUZZ_CHECK(back && back->lsn == r->lsn && (back->payload == nullptr) == (r->payload == nullptr) &&
                      (!r->payload || *back->payload == *r->payload),
                  "a re-encoded record decodes to the same LSN and payload");
  return 0;
}
