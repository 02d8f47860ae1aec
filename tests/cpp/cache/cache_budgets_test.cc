#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage/cache_base/cache_config.h"
#include "storage/snapshot/engine_caches.h"
#include "storage/cache_base/env_budget.h"

namespace velk::cache_config {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMiB = 1 << 20;

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

uint64_t sum(const CacheBudgets& b) {
  return b.object_bytes + b.decoded_row_group + b.property_sidecar + b.sst_metadata + b.edge_stream +
         b.edge_reader + b.bloom_filter + b.search_index + b.path_registry + b.ram_page_cache + b.node_cache +
         b.adjacency;
}

TEST(CacheBudgets, DefaultsAreFittedIntoOneGibibyte) {
  const CacheBudgets b = compute_cache_budgets(env_of({}));
  const CacheBudgets want{1073741824, 90420365, 90420365, 180840728, 22605091, 90420364, 90420364,
                          22605091,   361681456, 11302545, 22605091, 90420364, 0};
  EXPECT_EQ(b, want);
  EXPECT_EQ(sum(b), 1073741824u);
}

TEST(CacheBudgets, SwitchesAndTotals) {
  // Zero total: everything 0.
  EXPECT_EQ(compute_cache_budgets(env_of({{"VELKDB_CACHE_MAX_BYTES", "0"}})), CacheBudgets{});

  // Only exactly "0" switches the table caches off.
  const CacheBudgets off = compute_cache_budgets(env_of({{"VELKDB_SST_CACHE", "0"}}));
  EXPECT_EQ(off.object_bytes + off.decoded_row_group + off.property_sidecar + off.sst_metadata + off.edge_stream +
                off.edge_reader + off.bloom_filter + off.search_index + off.path_registry,
            0u);
  // The rest fit unscaled: 64 MiB of pages and 256 MiB of nodes.
  EXPECT_EQ(off.ram_page_cache, 67108864u);
  EXPECT_EQ(off.node_cache, 256 * kMiB);
  for (const char* on : {"false", " 0", "00", "off", ""}) {
    EXPECT_EQ(compute_cache_budgets(env_of({{"VELKDB_SST_CACHE", on}})), compute_cache_budgets(env_of({}))) << on;
  }
  EXPECT_EQ(compute_cache_budgets(env_of({{"VELKDB_NODE_CACHE", "0"}})).node_cache, 0u);

  // Adjacency is on only for the trimmed, case-folded words.
  const auto adjacency = [](const char* v) {
    return compute_cache_budgets(env_of({{"VELKDB_ADJACENCY", v}, {"VELKDB_SST_CACHE", "0"}})).adjacency;
  };
  EXPECT_EQ(adjacency("  Yes "), 512 * kMiB);
  EXPECT_EQ(adjacency("2"), 0u);

  // A MiB budget is not trimmed; the exact byte count is.
  const CacheBudgets blank = compute_cache_budgets(
      env_of({{"VELKDB_SST_CACHE_BUDGET_MIB", " 64"}, {"VELKDB_CACHE_MAX_BYTES", "100000000000"}}));
  EXPECT_EQ(blank.object_bytes, 256 * kMiB);
  EXPECT_EQ(cache_max_bytes_from(env_of({{"VELKDB_CACHE_MAX_BYTES", " 64 "}})), 64u);
  EXPECT_EQ(cache_max_bytes_from(env_of({{"VELKDB_CACHE_MAX_BYTES", "  "}})), kDefaultCacheMaxBytes);

  // Requests that fit the total stay as they are.
  const CacheBudgets big = compute_cache_budgets(env_of({{"VELKDB_CACHE_MAX_BYTES", "100000000000"}}));
  EXPECT_EQ(big.object_bytes, 256 * kMiB);
  EXPECT_EQ(big.search_index, 1024 * kMiB);
  EXPECT_EQ(big.total_bytes, 100000000000u);
}

TEST(CacheBudgets, SearchShareIsTheCapBoundedByTheTotal) {
  // A cap of 0 leaves a 0 share and fits the other eleven into the whole total.
  const CacheBudgets zero = compute_cache_budgets(env_of({{"VELKDB_SEARCH_INDEX_CACHE_MAX_BYTES", "0"}}));
  EXPECT_EQ(zero.search_index, 0u);
  EXPECT_EQ(sum(zero), 1073741824u);
  EXPECT_GT(zero.object_bytes, 90420365u);

  // A cap above the configured search budgets enlarges the share.
  const CacheBudgets cap = compute_cache_budgets(env_of({{"VELKDB_SEARCH_INDEX_CACHE_MAX_BYTES", "536870912"}}));
  EXPECT_EQ(cap.search_index, 536870912u);
  EXPECT_EQ(sum(cap), 1073741824u);

  // A cap equal to the total leaves nothing for the others.
  const CacheBudgets all =
      compute_cache_budgets(env_of({{"VELKDB_SEARCH_INDEX_CACHE_MAX_BYTES", " 5000000000 "}}));
  EXPECT_EQ(all.search_index, 1073741824u);
  EXPECT_EQ(sum(all), 1073741824u);
  EXPECT_EQ(all.total_bytes, 1073741824u);

  // Without search budgets the cap is ignored and all twelve are fitted.
  const CacheBudgets none = compute_cache_budgets(
      env_of({{"VELKDB_SEARCH_INDEX_CACHE_MAX_BYTES", "1000"}, {"VELKDB_SST_CACHE", "0"}}));
  EXPECT_EQ(none.search_index, 0u);
}

TEST(CacheBudgets, MibParsing) {
  struct Case {
    std::optional<std::string> value;
    uint64_t bytes;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 7 * kMiB},
      {"8", 8 * kMiB},
      {"+8", 8 * kMiB},
      {"-8", 7 * kMiB},
      {"0x8", 7 * kMiB},
      {"8 ", 7 * kMiB},
      {" 8", 7 * kMiB},
      {"", 7 * kMiB},
      {"+", 7 * kMiB},
      {"-", 7 * kMiB},
      {"0", 0},
      {"17592186044415", 17592186044415 * kMiB},
      {"17592186044416", kMax},
      {"18446744073709551616", 7 * kMiB},  // overflows 64 bits: the default
  };
  for (const auto& c : cases) EXPECT_EQ(budget_mib_from(c.value, 7), c.bytes) << c.value.value_or("<unset>");

  // Saturated budgets are then scaled into the total.
  const CacheBudgets b = compute_cache_budgets(env_of({{"VELKDB_BLOOM_FILTER_CACHE_BUDGET_MIB", "17592186044416"}}));
  EXPECT_EQ(sum(b), 1073741824u);
  EXPECT_GT(b.bloom_filter, 1073741824u - 1000);
}

TEST(CacheBudgets, ScaleHandsOutTheFlooredBytes) {
  CacheBudgets b;
  b.object_bytes = 1;
  b.decoded_row_group = 1;
  b.property_sidecar = 1;
  const CacheBudgets s = scale_budgets(b, 2);
  EXPECT_EQ(s.object_bytes + s.decoded_row_group + s.property_sidecar, 2u);
  EXPECT_EQ(s.object_bytes, 1u);  // field order decides who gets the remainder
  EXPECT_EQ(s.property_sidecar, 0u);
  EXPECT_EQ(scale_budgets(b, 0), CacheBudgets{});
}

// The process-wide caches read the environment once; each case runs in a
// child process with its own environment.
TEST(SharedCachesDeathTest, BuiltFromTheEnvironmentOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("VELKDB_CACHE_MAX_BYTES", "0", 1);
        const bool none = !shared_cache_set() && !shared_node_cache() && cache_budgets().ram_page_cache == 0;
        std::_Exit(none ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        unsetenv("VELKDB_CACHE_MAX_BYTES");
        setenv("VELKDB_SST_CACHE", "0", 1);
        const bool ok = !shared_cache_set() && shared_node_cache() && shared_node_cache()->budget_bytes() == 256 << 20;
        // Later changes have no effect.
        setenv("VELKDB_SST_CACHE", "1", 1);
        std::_Exit(ok && !shared_cache_set() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        unsetenv("VELKDB_CACHE_MAX_BYTES");
        unsetenv("VELKDB_SST_CACHE");
        const auto& set = shared_cache_set();
        std::_Exit(set && set->budgets().object_bytes == 90420365 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  // A client's own set ignores the switch and the fitting.
  EXPECT_EXIT(
      {
        setenv("VELKDB_SST_CACHE", "0", 1);
        setenv("VELKDB_BLOOM_FILTER_CACHE_BUDGET_MIB", "1", 1);
        const CacheSetBudgets b = client_cache_set(123).budgets();
        const bool ok = b.object_bytes == 123 && b.bloom_filter == 1 << 20 && b.search_index == 1024u << 20 &&
                        b.path_registry == 32 << 20 && !shared_cache_set();
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velk::cache_config
