#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "core/checksum.h"
#include "node_property_pages_test_util.h"
#include "storage/sst/nodes/node_property_pages.h"

namespace velk {
namespace {

using npp_test::error_of;

uint32_t checksum_of(const std::vector<uint8_t>& b) { return checksum::crc32(b); }

StorageResult<std::vector<uint8_t>> encode(const Value& v, const NodePropertyLimits& limits = {}) {
  uint64_t elements = 0;
  const uint64_t size = VELK_TRY(NodePropertyPages::measure_value(v, 0, elements, limits));
  std::vector<uint8_t> out;
  ChecksumWriter w([&](std::span<const uint8_t> b) -> StorageResult<void> {
    out.insert(out.end(), b.begin(), b.end());
    return {};
  });
  VELK_TRY(NodePropertyPages::write_value(v, w));
  EXPECT_EQ(w.bytes_written(), size);
  EXPECT_EQ(w.crc(), checksum_of(out));
  return out;
}

Value nested(int levels) {
  Value v = Value::i64(1);
  for (int i = 0; i < levels; ++i) v = Value::list({v});
  return v;
}

TEST(NodePropertyValue, ByteExamples) {
  PropertyMap m;
  m.insert("b", Value::i64(1));
  m.insert("a", Value::boolean(true));
  struct Case {
    const char* name;
    Value value;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"true", Value::boolean(true), {1, 1}},
      {"false", Value::boolean(false), {1, 0}},
      {"I64 1", Value::i64(1), {2, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"Str abc", Value::str("abc"), {4, 3, 0, 0, 0, 'a', 'b', 'c'}},
      {"empty Bytes", Value::bytes({}), {5, 0, 0, 0, 0}},
      {"empty List", Value::list({}), {10, 0, 0, 0, 0}},
      {"List of Null", Value::list({Value::null()}), {10, 1, 0, 0, 0, 0}},
      {"Map by key", Value::map(m),
       {11, 2, 0, 0, 0, 1, 0, 0, 0, 'a', 1, 1, 1, 0, 0, 0, 'b', 2, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"Date -1", Value::date(-1), {8, 0xff, 0xff, 0xff, 0xff}},
      {"VecI8", Value::vec_i8({-1, 2}, 1.0f), {7, 2, 0, 0, 0, 0xff, 2, 0, 0, 0x80, 0x3f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = encode(c.value);
    ASSERT_TRUE(bytes) << error_of(bytes);
    EXPECT_EQ(*bytes, c.bytes);
    auto back = NodePropertyPages::decode_value(*bytes, {});
    ASSERT_TRUE(back) << error_of(back);
    EXPECT_EQ(*back, c.value);
  }

  NodePropertyLimits limits;
  uint64_t elements = 0;
  EXPECT_EQ(*NodePropertyPages::measure_value(Value::vec({1, 2, 3}), 0, elements, limits), 17u);
  EXPECT_EQ(elements, 4u);
  elements = 0;
  EXPECT_EQ(*NodePropertyPages::measure_value(Value::vec_i8({1, 2, 3}, 0.5f), 0, elements, limits), 12u);
}

TEST(NodePropertyValue, Limits) {
  NodePropertyLimits three;
  three.max_value_elements = 3;
  NodePropertyLimits small;
  small.max_value_bytes = 20;
  struct Case {
    const char* name;
    Value value;
    NodePropertyLimits limits;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"depth 32", nested(32), {}, "ok"},
      {"depth 33", nested(33), {}, "precondition: node property Value depth exceeds 32"},
      {"3 elements", Value::list({Value::boolean(true), Value::boolean(false)}), three, "ok"},
      {"4 elements", Value::list({Value::boolean(true), Value::boolean(false), Value::boolean(true)}), three,
       "precondition: node property Value elements exceed 3"},
      {"vector elements", Value::vec({1, 2, 3}), three, "precondition: node property Value elements exceed 3"},
      {"Map key 1025", Value::map(PropertyMap{{std::string(1025, 'k'), Value::i64(1)}}), {},
       "precondition: node property Map key requires 1025 bytes, above 1024"},
      {"Str at ceiling", Value::str(std::string(15, 'x')), small, "ok"},
      {"Str one above", Value::str(std::string(16, 'x')), small,
       "precondition: encoded node property value exceeds 20 bytes"},
      {"nested above", Value::list({Value::str(std::string(16, 'x'))}), small,
       "precondition: encoded node property value exceeds 20 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = encode(c.value, c.limits);
    EXPECT_EQ(error_of(bytes), c.want);
    if (bytes) {
      auto back = NodePropertyPages::decode_value(*bytes, c.limits);
      EXPECT_TRUE(back && *back == c.value) << error_of(back);
    }
  }
  // The decoder applies the same ceilings to what it reads.
  auto deep = encode(nested(33), NodePropertyLimits{.max_value_depth = 40});
  ASSERT_TRUE(deep);
  EXPECT_EQ(error_of(NodePropertyPages::decode_value(*deep, {})), "corrupted: node property Value depth exceeds 32");
  auto many = encode(Value::list({Value::i64(1), Value::i64(2), Value::i64(3)}));
  EXPECT_EQ(error_of(NodePropertyPages::decode_value(*many, three)), "corrupted: node property Value elements exceed 3");
}

TEST(NodePropertyValue, DecoderRefusesNonCanonicalBytes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"top-level Null", {0}, "corrupted: top-level Null must use the explicit property-cell state"},
      {"empty", {}, "corrupted: node property encoded Value has an invalid length"},
      {"trailing", {1, 1, 0}, "corrupted: node property Value has trailing bytes"},
      {"Bool 2", {1, 2}, "corrupted: node property Bool has a non-canonical byte"},
      {"unknown tag", {12}, "corrupted: node property Value has unknown tag 12"},
      {"truncated I64", {2, 1, 0}, "corrupted: node property Value is truncated"},
      {"Str length beyond", {4, 9, 0, 0, 0, 'a'}, "corrupted: node property Value is truncated"},
      {"Str not UTF-8", {4, 1, 0, 0, 0, 0xff},
       "corrupted: node property String is not UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"keys b then a", {11, 2, 0, 0, 0, 1, 0, 0, 0, 'b', 1, 1, 1, 0, 0, 0, 'a', 1, 1},
       "corrupted: node property Map keys are not strictly sorted"},
      {"equal keys", {11, 2, 0, 0, 0, 1, 0, 0, 0, 'a', 1, 1, 1, 0, 0, 0, 'a', 1, 1},
       "corrupted: node property Map keys are not strictly sorted"},
      {"huge List count", {10, 0xff, 0xff, 0xff, 0xff}, "corrupted: node property Value collection exceeds 1000000 elements"},
      {"List of Null", {10, 1, 0, 0, 0, 0}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(NodePropertyPages::decode_value(c.bytes, {})), c.want);
  }
  NodePropertyLimits short_keys;
  short_keys.max_name_bytes = 1;
  EXPECT_EQ(error_of(NodePropertyPages::decode_value(std::vector<uint8_t>{11, 1, 0, 0, 0, 2, 0, 0, 0, 'a', 'b', 1, 1},
                                                     short_keys)),
            "corrupted: node property Map key exceeds configured name ceiling");
}

TEST(NodePropertyValue, FloatBitsSurvive) {
  const double nan = std::bit_cast<double>(uint64_t{0x7ff8000000000123});
  auto bytes = encode(Value::f64(nan));
  auto back = NodePropertyPages::decode_value(*bytes, {});
  ASSERT_TRUE(back);
  EXPECT_EQ(std::bit_cast<uint64_t>(*back->as_f64()), 0x7ff8000000000123u);
  auto neg_zero = NodePropertyPages::decode_value(*encode(Value::vec({-0.0f})), {});
  EXPECT_TRUE(std::signbit((*neg_zero->as_vec())[0]));
}

}  // namespace
}  // namespace velk
