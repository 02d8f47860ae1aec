#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "index/index_test_util.h"
#include "storage/lsm_base/compaction_settings.h"

namespace velk {
namespace {

TEST(CompactionSettingsTest, MergeChunkRows) {
  struct Case {
    std::optional<std::string> value;
    uint64_t rows;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, 16384},
                                         {"0", 16384},
                                         {"", 16384},
                                         {"abc", 16384},
                                         {"+", 16384},
                                         {" 64", 16384},
                                         {"64", 64},
                                         {"+1", 1}}) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(compaction_merge_chunk_rows_from(c.value), c.rows);
  }
  test::ScopedEnv env("VELKDB_COMPACTION_MERGE_CHUNK_ROWS", "128");
  EXPECT_EQ(compaction_merge_chunk_rows(), 128u);
}

TEST(CompactionSettingsTest, IndexBuildMemoryShare) {
  const std::string var = "precondition failed: VELKDB_INDEX_BUILD_MEMORY_BYTES";
  const std::string parse = var + " must be an exact positive byte count: ";
  struct Case {
    std::optional<std::string> value;
    uint64_t n;
    std::optional<uint64_t> share;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, 0, std::nullopt, ""},
           {"garbage", 0, std::nullopt, ""},  // nothing to build: nothing read
           {std::nullopt, 1, 268435456, ""},
           {std::nullopt, 4096, 65536, ""},
           {std::nullopt, 4097, std::nullopt,
            "precondition failed: VELKDB_INDEX_BUILD_MEMORY_BYTES=268435456 cannot fund 4097 concurrent "
            "search-index collectors: each requires at least 65536 bytes"},
           {"+1048576", 16, 65536, ""},
           {"1048576", 17, std::nullopt,
            "precondition failed: VELKDB_INDEX_BUILD_MEMORY_BYTES=1048576 cannot fund 17 concurrent search-index "
            "collectors: each requires at least 65536 bytes"},
           {"0", 1, std::nullopt, var + " must be greater than zero"},
           {"1MiB", 1, std::nullopt, parse + "invalid digit found in string"},
           {" 1048576", 1, std::nullopt, parse + "invalid digit found in string"},
           {"-1", 1, std::nullopt, parse + "invalid digit found in string"},
           {"+", 1, std::nullopt, parse + "invalid digit found in string"},
           {"", 1, std::nullopt, parse + "cannot parse integer from empty string"},
           {"18446744073709551616", 1, std::nullopt, parse + "number too large to fit in target type"},
           {"\xff\xfe", 1, std::nullopt, var + " is not valid UTF-8"},
       }) {
    SCOPED_TRACE(c.value.value_or("<unset>") + " / " + std::to_string(c.n));
    auto r = index_build_memory_share_from(c.n, c.value);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), StorageError::Kind::Precondition);
      EXPECT_EQ(r.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(*r, c.share);
  }
  // The environment's raw bytes: not UTF-8 is an error, not "unset".
  test::ScopedEnv env("VELKDB_INDEX_BUILD_MEMORY_BYTES", "\xff");
  auto r = index_build_memory_share(2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), var + " is not valid UTF-8");
}

TEST(CompactionSettingsTest, VectorBuildSettings) {
  struct Case {
    std::optional<std::string> rows, branch, level;
    VectorBuildSettings want;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt, std::nullopt, {512, 8, 3}},
           {"0", "0", "0", {0, 0, 0}},  // passed on for the builder to refuse
           {"1024", "+16", "-5", {1024, 16, -5}},
           {" 1024", "16 ", "+7", {512, 8, 7}},
           {"00000000000000000512", "18446744073709551616", "2147483648", {512, 8, 3}},
           {"18446744073709551615", "", "2147483647", {UINT64_MAX, 8, 2147483647}},
           {"+", "-", "-2147483648", {512, 8, -2147483648}},
           {"", "x", "-2147483649", {512, 8, 3}},
           {std::nullopt, std::nullopt, "-", {512, 8, 3}},
           {std::nullopt, std::nullopt, "+-3", {512, 8, 3}},
           {std::nullopt, std::nullopt, "--3", {512, 8, 3}},
           {std::nullopt, std::nullopt, "", {512, 8, 3}},
           {std::nullopt, std::nullopt, " 4", {512, 8, 3}},
       }) {
    SCOPED_TRACE(c.rows.value_or("<unset>") + " / " + c.branch.value_or("<unset>") + " / " +
                 c.level.value_or("<unset>"));
    EXPECT_EQ(vector_build_settings_from(c.rows, c.branch, c.level), c.want);
  }
  test::ScopedEnv rows("VELKDB_VECTOR_PAGE_ROWS", "100");
  test::ScopedEnv branch("VELKDB_VECTOR_BRANCH_FACTOR", "4");
  test::ScopedEnv level("VELKDB_VECTOR_PAGE_ZSTD_LEVEL", "-1");
  EXPECT_EQ(vector_build_settings_from_env(), (VectorBuildSettings{100, 4, -1}));
}

}  // namespace
}  // namespace velk
