#include "core/float_text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace velk {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(FloatText, JsonF64) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1234.5, "1234.5"},
      {0.25, "0.25"},
      {1e15, "1000000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {2.5e300, "2.5e+300"},
      {-2.5e-300, "-2.5e-300"},
      {0.1, "0.1"},
      {-123456.789, "-123456.789"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {kNaN, "null"},
      {kInf, "null"},
      {-kInf, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text::json_f64(c.v), c.text) << c.text;
}

TEST(FloatText, JsonF32UsesItsOwnWidthAndWindow) {
  struct Case {
    float v;
    const char* text;
  };
  const Case cases[] = {
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {0.000001f, "0.000001"},
      {0.0000001f, "1e-7"},
      // Shortest at 32 bits, not the 64-bit expansion 0.10000000149011612.
      {0.1f, "0.1"},
      {0.5f, "0.5"},
      {-0.0f, "-0.0"},
      {3.4028235e38f, "3.4028235e+38"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text::json_f32(c.v), c.text) << c.text;
}

TEST(FloatText, Debug) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},       {1e16, "1e16"},          {1.5e16, "1.5e16"}, {9999999999999998.0, "9999999999999998.0"},
      {0.00001, "1e-5"},  {0.000015, "1.5e-5"},    {0.0001, "0.0001"}, {1234.5, "1234.5"},
      {-0.0, "-0.0"},     {0.0, "0.0"},            {kNaN, "NaN"},      {-kNaN, "NaN"},
      {kInf, "inf"},      {-kInf, "-inf"},         {-2.5e-300, "-2.5e-300"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text::debug_f64(c.v), c.text) << c.text;
  EXPECT_EQ(float_text::debug_f32(0.1f), "0.1");
  EXPECT_EQ(float_text::debug_f32(1e16f), "1e16");
  EXPECT_EQ(float_text::debug_f32(1e-4f), "0.0001");
  EXPECT_EQ(float_text::debug_f32(1e-5f), "1e-5");
}

// Both layouts must read back bit for bit at the value's own width.
TEST(FloatText, RandomValuesRoundTrip) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    float f;
    uint32_t fbits = static_cast<uint32_t>(bits);
    std::memcpy(&f, &fbits, sizeof f);
    if (std::isfinite(d)) {
      for (const std::string& s : {float_text::json_f64(d), float_text::debug_f64(d)}) {
        double back = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), back);
        ASSERT_EQ(r.ptr, s.data() + s.size()) << s;
        ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << s;
        ASSERT_TRUE(s.find('.') != std::string::npos || s.find('e') != std::string::npos) << s;
      }
    }
    if (std::isfinite(f)) {
      for (const std::string& s : {float_text::json_f32(f), float_text::debug_f32(f)}) {
        float back = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), back);
        ASSERT_EQ(r.ptr, s.data() + s.size()) << s;
        ASSERT_EQ(std::memcmp(&back, &f, sizeof f), 0) << s;
      }
    }
  }
}

}  // namespace
}  // namespace velk
