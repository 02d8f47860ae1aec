// HyperLogLog sketch updates, value hashing and its byte form.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "core/byte_codec.h"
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

// Fixed-width scalars hash their little-endian bytes as the byte writer
// lays them out; the extremes catch a byte taken from the wrong end.
TEST(HllSketchUpdate, ValueHashOfScalarsIsTheHashOfTheirWrittenBytes) {
  auto written = [](auto&& write) {
    byte_codec::ByteWriter w(16);
    write(w);
    return checksum::xxh3_64(w.view());
  };
  for (int32_t v : {0, 1, -1, 0x01020304, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
    const uint64_t want = written([&](auto& w) { w.i32(v); });
    EXPECT_EQ(HllSketch::value_hash(S{S::Int32{v}}), want) << v;
    EXPECT_EQ(HllSketch::value_hash(S{S::Date32{v}}), want) << v;
  }
  for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{0x0102030405060708}, std::numeric_limits<int64_t>::min(),
                    std::numeric_limits<int64_t>::max()}) {
    const uint64_t want = written([&](auto& w) { w.i64(v); });
    EXPECT_EQ(HllSketch::value_hash(S{S::Int64{v}}), want) << v;
    EXPECT_EQ(HllSketch::value_hash(S{S::TimestampMicrosUtc{v}}), want) << v;
  }
  for (float v : {0.0f, -0.0f, 1.5f, -3.25e30f, std::numeric_limits<float>::infinity()}) {
    EXPECT_EQ(HllSketch::value_hash(S{S::Float32{v}}), written([&](auto& w) { w.u32(std::bit_cast<uint32_t>(v)); }));
  }
  EXPECT_EQ(HllSketch::value_hash(S{S::Float32{std::numeric_limits<float>::quiet_NaN()}}),
            written([](auto& w) { w.u32(0x7FC00000u); }));
  for (double v : {0.0, -0.0, 0.5, -1e300, std::numeric_limits<double>::denorm_min()}) {
    EXPECT_EQ(HllSketch::value_hash(S{S::Float64{v}}), written([&](auto& w) { w.u64(std::bit_cast<uint64_t>(v)); }));
  }
  EXPECT_EQ(HllSketch::value_hash(S{S::Float64{std::numeric_limits<double>::quiet_NaN()}}),
            written([](auto& w) { w.u64(0x7FF8000000000000ull); }));
  for (bool v : {false, true}) {
    EXPECT_EQ(HllSketch::value_hash(S{S::Bool{v}}), written([&](auto& w) { w.u8(v ? 1 : 0); }));
  }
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
