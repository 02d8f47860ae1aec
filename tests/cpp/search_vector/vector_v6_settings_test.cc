#include "storage/search/vector/vector_v6_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk {
namespace {

TEST(VectorV6Settings, MemoryBudgetFromTheEnvironmentText) {
  struct Case {
    std::optional<std::string> value;
    std::string want;  // the budget, or the error text
  };
  const std::string bad = "precondition failed: VELKDB_INDEX_BUILD_MEMORY_BYTES must be an exact byte count: ";
  const std::vector<Case> cases = {
      {std::nullopt, "67108864"},
      {"524288", "524288"},
      {"+1048576", "1048576"},
      {"524287", "precondition failed: vector v6 external memory budget 524287 is below minimum 524288"},
      {"0", "precondition failed: vector v6 external memory budget 0 is below minimum 524288"},
      {"64MiB", bad + "invalid digit found in string"},
      {" 1048576", bad + "invalid digit found in string"},
      {"-1048576", bad + "invalid digit found in string"},
      {"", bad + "cannot parse integer from empty string"},
      {"18446744073709551616", bad + "number too large to fit in target type"},
      {std::string("\xff"), "precondition failed: VELKDB_INDEX_BUILD_MEMORY_BYTES is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto got = vector_v6::memory_budget([&](const char* name) -> std::optional<std::string> {
      return std::string(name) == "VELKDB_INDEX_BUILD_MEMORY_BYTES" ? c.value : std::nullopt;
    });
    std::string text = got ? std::to_string(got->memory_budget) : got.error().to_string();
    EXPECT_EQ(text, c.want) << c.value.value_or("<unset>");
    if (got) {
      EXPECT_EQ(got->max_rows_per_page, 256u);
      EXPECT_EQ(got->page_zstd_level, 3);
      EXPECT_EQ(got->max_distinct_values, 4096u);
    }
  }
}

}  // namespace
}  // namespace velk
