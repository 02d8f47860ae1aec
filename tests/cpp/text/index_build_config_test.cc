#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "storage/search/index_build_config.h"

namespace velk::search {
namespace {

namespace fs = std::filesystem;

TEST(IndexBuildConfig, FromLookup) {
  const fs::path tmp = fs::temp_directory_path();
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;  // "ok:<budget>:<dir>" or the error text
  };
  const std::vector<Case> cases = {
      {{}, "ok:67108864:"},
      {{{"VELKDB_INDEX_BUILD_MEMORY_BYTES", "+262144"}}, "ok:262144:"},
      {{{"VELKDB_INDEX_BUILD_MEMORY_BYTES", "262143"}},
       "precondition failed: text v4 external memory budget 262143 is below minimum 262144"},
      {{{"VELKDB_INDEX_BUILD_MEMORY_BYTES", ""}},
       "precondition failed: VELKDB_INDEX_BUILD_MEMORY_BYTES must be an exact byte count: cannot parse integer from "
       "empty string"},
      {{{"VELKDB_INDEX_BUILD_MEMORY_BYTES", " 1"}},
       "precondition failed: VELKDB_INDEX_BUILD_MEMORY_BYTES must be an exact byte count: invalid digit found in "
       "string"},
      {{{"VELKDB_INDEX_BUILD_MEMORY_BYTES", "\xff"}},
       "precondition failed: VELKDB_INDEX_BUILD_MEMORY_BYTES is not valid UTF-8"},
      {{{"VELKDB_COMPACTION_SPOOL_DIR", tmp.string()}, {"VELKDB_SPOOL_DIR", "/nope"}, {"VELKDB_INDEX_BUILD_SPOOL_DIR", ""}},
       "ok:67108864:" + tmp.string()},
      {{{"VELKDB_SPOOL_DIR", "/definitely/not/here"}},
       "precondition failed: text v4 spool directory /definitely/not/here is inaccessible: No such file or directory"},
      {{{"VELKDB_SPOOL_DIR", "/etc/hostname"}}, "precondition failed: text v4 spool path /etc/hostname is not a directory"},
  };
  for (const auto& c : cases) {
    auto got = IndexBuildConfig::from_lookup(
        [&](const char* name) -> std::optional<std::string> {
          auto it = c.env.find(name);
          return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
        },
        256, 128, 3);
    const std::string text =
        got ? "ok:" + std::to_string(got->memory_budget_bytes) + ":" + (got->spool_dir ? got->spool_dir->string() : "")
            : got.error().to_string();
    EXPECT_EQ(text, c.want);
  }
  IndexBuildConfig zero;
  zero.dictionary_block_terms = 0;
  EXPECT_EQ(zero.validate().error().to_string(),
            "precondition failed: text v4 external cardinality limits must be positive");
}

}  // namespace
}  // namespace velk::search
