#include "storage/search_lsm/search_lsm_policy.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velk {
namespace {

using Vars = std::map<std::string, std::string>;

search_lsm::SettingLookup lookup_of(const Vars& vars, std::vector<std::string>* read = nullptr) {
  return [vars, read](const char* name) -> std::optional<std::string> {
    if (read) read->push_back(name);
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

constexpr const char* kMax = "VELKDB_SEARCH_LSM_MAX_SEGMENTS";
constexpr const char* kCompact = "VELKDB_SEARCH_LSM_COMPACT_SEGMENTS";
constexpr const char* kBytes = "VELKDB_SEARCH_LSM_BASE_COMPACT_BYTES";
constexpr const char* kStale = "VELKDB_SEARCH_LSM_BASE_STALE_PERCENT";
constexpr const char* kForce = "VELKDB_SEARCH_LSM_FORCE_BASE_COMPACTION";

struct PolicyCase {
  const char* what;
  Vars vars;
  std::optional<SearchLsmPolicy> expected;  // nullopt: an error
  std::string error;                        // the whole displayed error
};

SearchLsmPolicy policy(uint64_t compact, uint64_t max, uint64_t bytes = 8589934592ULL, uint64_t stale = 800,
                       bool force = false) {
  return SearchLsmPolicy{compact, max, bytes, stale, force};
}

TEST(SearchLsmPolicy, VariableTable) {
  const std::vector<PolicyCase> cases = {
      {"nothing set", {}, policy(6, 8), ""},
      {"max +12 padded", {{kMax, "  +12 \t"}}, policy(10, 12), ""},
      {"max above 32 clamps", {{kMax, "100"}}, policy(30, 32), ""},
      {"max 4 gives compact 2", {{kMax, "4"}}, policy(2, 4), ""},
      {"max 2 gives compact 2", {{kMax, "2"}}, policy(2, 2), ""},
      {"max 5 gives compact 3", {{kMax, "5"}}, policy(3, 5), ""},
      {"compact above max lowered", {{kCompact, "9"}}, policy(8, 8), ""},
      {"compact above 32", {{kCompact, "99"}, {kMax, "32"}}, policy(32, 32), ""},
      {"unicode blanks trimmed", {{kMax, "\u00a010\u3000"}}, policy(8, 10), ""},
      {"max 1", {{kMax, "1"}}, std::nullopt, "precondition failed: VELKDB_SEARCH_LSM_MAX_SEGMENTS must be at least 2"},
      {"max 0", {{kMax, "0"}}, std::nullopt, "precondition failed: VELKDB_SEARCH_LSM_MAX_SEGMENTS must be at least 2"},
      {"max -3",
       {{kMax, "-3"}},
       std::nullopt,
       "precondition failed: VELKDB_SEARCH_LSM_MAX_SEGMENTS must be an exact integer: invalid digit found in string"},
      {"max 3.0",
       {{kMax, "3.0"}},
       std::nullopt,
       "precondition failed: VELKDB_SEARCH_LSM_MAX_SEGMENTS must be an exact integer: invalid digit found in string"},
      {"max inner space",
       {{kMax, "1 2"}},
       std::nullopt,
       "precondition failed: VELKDB_SEARCH_LSM_MAX_SEGMENTS must be an exact integer: invalid digit found in string"},
      {"max empty",
       {{kMax, ""}},
       std::nullopt,
       "precondition failed: VELKDB_SEARCH_LSM_MAX_SEGMENTS must be an exact integer: cannot parse integer from empty "
       "string"},
      {"max blank",
       {{kMax, "   "}},
       std::nullopt,
       "precondition failed: VELKDB_SEARCH_LSM_MAX_SEGMENTS must be an exact integer: cannot parse integer from empty "
       "string"},
      {"max not utf-8",
       {{kMax, "\xff"}},
       std::nullopt,
       "precondition failed: VELKDB_SEARCH_LSM_MAX_SEGMENTS is not valid UTF-8"},
      {"compact 1",
       {{kCompact, "1"}},
       std::nullopt,
       "precondition failed: VELKDB_SEARCH_LSM_COMPACT_SEGMENTS must be at least 2"},
      {"bytes 0",
       {{kBytes, "0"}},
       std::nullopt,
       "precondition failed: VELKDB_SEARCH_LSM_BASE_COMPACT_BYTES must be greater than zero"},
      {"bytes 2^64",
       {{kBytes, "18446744073709551616"}},
       std::nullopt,
       "precondition failed: VELKDB_SEARCH_LSM_BASE_COMPACT_BYTES must be an exact positive integer: number too large "
       "to fit in target type"},
      {"bytes and percent set", {{kBytes, "+1"}, {kStale, " 18446744073709551615 "}},
       policy(6, 8, 1, 18446744073709551615ULL), ""},
      {"force YES padded", {{kForce, " YES "}}, policy(6, 8, 8589934592ULL, 800, true), ""},
      {"force Off", {{kForce, "Off"}}, policy(6, 8), ""},
      {"force 1", {{kForce, "1"}}, policy(6, 8, 8589934592ULL, 800, true), ""},
      {"force 2",
       {{kForce, "2"}},
       std::nullopt,
       "precondition failed: VELKDB_SEARCH_LSM_FORCE_BASE_COMPACTION must be one of 1/0, true/false, yes/no, or "
       "on/off"},
      {"force empty",
       {{kForce, ""}},
       std::nullopt,
       "precondition failed: VELKDB_SEARCH_LSM_FORCE_BASE_COMPACTION must be one of 1/0, true/false, yes/no, or "
       "on/off"},
      {"first failure wins",
       {{kMax, "x"}, {kStale, "0"}},
       std::nullopt,
       "precondition failed: VELKDB_SEARCH_LSM_MAX_SEGMENTS must be an exact integer: invalid digit found in string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = SearchLsmPolicy::from_lookup(lookup_of(c.vars));
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, *c.expected);
      EXPECT_TRUE(got->is_valid());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), StorageError::Kind::Precondition);
      EXPECT_EQ(got.error().to_string(), c.error);
    }
  }
}

TEST(SearchLsmPolicy, ReadsInOrderAndStopsAtFirstFailure) {
  std::vector<std::string> read;
  ASSERT_TRUE(SearchLsmPolicy::from_lookup(lookup_of({}, &read)).has_value());
  EXPECT_EQ(read, (std::vector<std::string>{kMax, kCompact, kBytes, kStale, kForce}));
  read.clear();
  EXPECT_FALSE(SearchLsmPolicy::from_lookup(lookup_of({{kCompact, "no"}}, &read)).has_value());
  EXPECT_EQ(read, (std::vector<std::string>{kMax, kCompact}));
}

TEST(SearchLsmPolicy, SegmentCapReaderIsTheSameRule) {
  EXPECT_EQ(search_lsm::search_lsm_max_segments(lookup_of({})).value(), 8u);
  EXPECT_EQ(search_lsm::search_lsm_max_segments(lookup_of({{kMax, " +5 "}})).value(), 5u);
  EXPECT_EQ(search_lsm::search_lsm_max_segments(lookup_of({{kMax, "100"}})).value(), 32u);
  EXPECT_FALSE(search_lsm::search_lsm_max_segments(lookup_of({{kMax, "1"}})).has_value());
  EXPECT_FALSE(search_lsm::search_lsm_max_segments(lookup_of({{kMax, ""}})).has_value());
}

TEST(SearchLsmPolicy, ValidityGuardsHandBuiltRecords) {
  EXPECT_TRUE(policy(6, 8).is_valid());
  EXPECT_FALSE(policy(1, 8).is_valid());
  EXPECT_FALSE(policy(9, 8).is_valid());
  EXPECT_FALSE(policy(2, 33).is_valid());
  EXPECT_FALSE(policy(6, 8, 0).is_valid());
  EXPECT_FALSE(policy(6, 8, 1, 0).is_valid());
}

}  // namespace
}  // namespace velk
