#include "storage/cache_base/cache_weight.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace velk {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(CacheWeight, RangeCacheWeighAndAdmission) {
  std::vector<uint8_t> page(262144);
  EXPECT_EQ(cache_weight::range_cache_weigh(std::string(20, 'k'), page), 262164u);

  struct Case {
    const char* name;
    RangeCacheLimits limits;
    size_t key_len;
    size_t value_len;
    bool admitted;
  };
  std::vector<Case> cases = {
      {"capacity 0", {0, 1000}, 1, 1, false},
      {"page above max_entry", {kMax, 4096}, 0, 4097, false},
      {"page at max_entry", {kMax, 4096}, 0, 4096, true},
      {"key + page fill capacity", {100, 1000}, 60, 40, true},
      {"key + page exceed capacity", {100, 1000}, 60, 41, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> value(c.value_len);
    EXPECT_EQ(cache_weight::range_cache_admits_entry(c.limits, std::string(c.key_len, 'k'), value), c.admitted);
  }
}

TEST(CacheWeight, EstimatedPartnerBytes) {
  EXPECT_EQ(estimated_partner_bytes(0, 0, PartnerSetShape{}), 472u);
  EXPECT_EQ(estimated_partner_bytes(3, 5, PartnerSetShape{1, 1, 1, 1, 10, 20}), 472u + 8 + 16 + 4 + 16 + 8 + 30);
  EXPECT_EQ(estimated_partner_bytes(0, 0, PartnerSetShape{uint64_t{1} << 62, 0, 0, 0, 0, 0}), kMax);
  EXPECT_EQ(estimated_partner_bytes(kMax, 1, PartnerSetShape{}), kMax);
  EXPECT_EQ(estimated_partner_bytes(0, 0, PartnerSetShape{0, 0, 0, 0, kMax - 471, 0}), kMax);
}

}  // namespace
}  // namespace velk
