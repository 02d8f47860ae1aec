// The tagged JSON form of property values and the node and edge write
// records built on it. What decodes must encode and decode to itself.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_reader.h"
#include "fuzz_check.h"
#include "storage/record/value.h"
#include "storage/record/write_record.h"

namespace {

void value_round_trip(std::string_view doc) {
  velk::json::Reader r(doc);
  auto v = velk::Value::from_json(r);
  if (!v || !r.finish()) return;
  (void)v->fmt_debug();
  if (v->has_non_finite_vector()) return;
  std::string out;
  v->to_json(out);
  velk::json::Reader again(out);
  auto back = velk::Value::from_json(again);
  VELK_FUZZ_CHECK(back.has_value(), "a decoded value's JSON decodes");
  VELK_FUZZ_CHECK(*back == *v, "a decoded value's JSON decodes to the same value");
}

void node_round_trip(std::string_view doc) {
  auto rec = velk::NodeWriteRecord::from_json(doc);
  if (!rec) return;
  auto bytes = rec->to_json();
  // The writer refuses only what could not be read back as written: a
  // non-finite vector element (a float token beyond the f32 range reads as
  // infinity) or number.
  VELK_FUZZ_CHECK(bytes.has_value() || rec->properties.non_finite_vector_property() ||
                      rec->properties.non_finite_number_property(),
                  "a decoded node record encodes");
  if (!bytes) return;
  auto back = velk::NodeWriteRecord::from_json(**bytes);
  VELK_FUZZ_CHECK(back.has_value(), "a decoded node record's JSON decodes");
  VELK_FUZZ_CHECK(*back == *rec, "a decoded node record's JSON decodes to the same record");
}

void edge_round_trip(std::string_view doc) {
  auto rec = velk::EdgeWriteRecord::from_json(doc);
  if (!rec) return;
  auto bytes = velk::encode_edge_write_record(rec->properties, rec->schema_version);
  VELK_FUZZ_CHECK(bytes.has_value() || rec->properties.non_finite_vector_property() ||
                      rec->properties.non_finite_number_property(),
                  "a decoded edge record encodes");
  if (!bytes) return;
  auto back = velk::EdgeWriteRecord::from_json(**bytes);
  VELK_FUZZ_CHECK(back.has_value(), "a decoded edge record's JSON decodes");
  VELK_FUZZ_CHECK(*back == *rec, "a decoded edge record's JSON decodes to the same record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  value_round_trip(doc);
  node_round_trip(doc);
  edge_round_trip(doc);
  return 0;
}
