// HyperLogLog sketch updates, value hashing and its byte form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/checksum.h"
#include "storage/sst/nodes/hll_sketch.h"

namespace velk {
namespace {

using S = StatScalar;

TEST(HllSketchUpdate, NewSketchIsEmptyAndEncodesItsHeader) {
  HllSketch s = HllSketch::with_precision(10);
  EXPECT_EQ(s.registers.size(), 1024u);
  EXPECT_TRUE(s.is_empty());
  const auto bytes = s.encode();
  ASSERT_EQ(bytes.size(), 1032u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8),
            (std::vector<uint8_t>{'H', 'L', 'L', '+', 1, 10, 0, 0}));
}

TEST(HllSketchUpdate, RankOfTheLowBits) {
  struct Case {
    uint64_t hash;
    size_t index;
    uint8_t rank;
  };
  for (const Case& c : std::vector<Case>{
           {uint64_t{5} << 54, 5, 55},                     // low 54 bits zero
           {(uint64_t{7} << 54) | (uint64_t{1} << 53), 7, 1},  // bit 53 set
           {(uint64_t{1023} << 54) | 1, 1023, 54},
       }) {
    HllSketch s = HllSketch::with_precision(10);
    s.register_update(c.hash);
    EXPECT_EQ(s.registers[c.index], c.rank) << c.hash;
    s.register_update(c.hash);
    EXPECT_EQ(s.registers[c.index], c.rank);
    // Registers never decrease.
    s.register_update((uint64_t{c.index} << 54) | (uint64_t{1} << 53));
    EXPECT_EQ(s.registers[c.index], c.rank);
  }
}

TEST(HllSketchUpdate, ValueHashCanonicalForms) {
  const double nan_a = std::numeric_limits<double>::quiet_NaN();
  const double nan_b = std::bit_cast<double>(uint64_t{0x7FF8000000000123});
  EXPECT_EQ(HllSketch::value_hash(S{S::Float64{nan_a}}), HllSketch::value_hash(S{S::Float64{nan_b}}));
  EXPECT_NE(HllSketch::value_hash(S{S::Float64{0.0}}), HllSketch::value_hash(S{S::Float64{-0.0}}));
  EXPECT_NE(HllSketch::value_hash(S{S::Int32{7}}), HllSketch::value_hash(S{S::Int64{7}}));
  EXPECT_EQ(HllSketch::value_hash(S{S::Int64{7}}), HllSketch::value_hash(S{S::TimestampMicrosUtc{7}}));
  EXPECT_EQ(HllSketch::value_hash(S{S::Utf8{"ab"}}), checksum::xxh3_64(std::string_view("ab")));
  EXPECT_EQ(HllSketch::value_hash(S{S::Bool{true}}), checksum::xxh3_64(std::string_view("\x01", 1)));
  const uint8_t le7[4] = {7, 0, 0, 0};
  EXPECT_EQ(HllSketch::value_hash(S{S::Date32{7}}), checksum::xxh3_64(std::span<const uint8_t>(le7)));
}

TEST(HllSketchUpdate, EstimateOfHundredThousandWithinTenPercent) {
  HllSketch s = HllSketch::with_precision(HllSketch::kTablePrecision);
  for (int64_t i = 0; i < 100000; ++i) s.register_update(HllSketch::value_hash(S{S::Int64{i}}));
  const double e = static_cast<double>(s.distinct_count());
  EXPECT_NEAR(e, 100000.0, 10000.0);
}

TEST(HllSketchUpdate, DecodeErrorsAreInvariantsAndRoundTrip) {
  HllSketch s = HllSketch::with_precision(10);
  s.register_update(12345);
  auto bytes = s.encode();
  auto back = HllSketch::decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->registers, s.registers);
  EXPECT_EQ(back->precision, 10);
  bytes.push_back(0);
  auto bad = HllSketch::decode(bytes);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), StorageError::invariant("HLL sketch register count mismatch: declared 1024 bytes, got 1025"));
  auto short_body = HllSketch::decode(std::span<const uint8_t>(bytes.data(), 7));
  ASSERT_FALSE(short_body);
  EXPECT_EQ(short_body.error(), StorageError::invariant("HLL sketch too short: 7 bytes"));
}

}  // namespace
}  // namespace velk
