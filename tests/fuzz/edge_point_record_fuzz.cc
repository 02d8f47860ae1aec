// The "VEP1" edge-point record decoder and the payload parser behind it: a
// record that decodes is exactly its own encoding, and a payload that parses
// writes back to a text that parses and writes the same again.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "storage/snapshot/edge_point_properties.h"
#include "storage/sst/edges/edge_point_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto rec = velk::EdgePointRecord::decode(bytes);
  if (!rec) return 0;
  VELK_FUZZ_CHECK(rec->encode() == bytes, "a decoded record is its own encoding");
  VELK_FUZZ_CHECK(!rec->tombstone || rec->payload.empty(), "a tombstone carries no payload");
  auto props = velk::edge_point_properties_from_json(rec->payload);
  if (!props) return 0;
  std::string text;
  props->to_json(text);
  auto back = velk::edge_point_properties_from_json(text);
  VELK_FUZZ_CHECK(back.has_value(), "written properties parse");
  std::string again;
  back->to_json(again);
  VELK_FUZZ_CHECK(again == text, "parsed properties write back to the same text");
  return 0;
}
