#pragma once

// The byte budgets of every cache, read once per process from the
// environment and fitted into one total.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace velk::cache_config {

inline constexpr uint64_t kDefaultCacheMaxBytes = 1073741824;
inline constexpr uint64_t kDefaultRamPageCacheBytes = 67108864;

struct CacheBudgets {
  uint64_t total_bytes = 0;
  uint64_t object_bytes = 0;
  uint64_t decoded_row_group = 0;
  uint64_t property_sidecar = 0;
  uint64_t sst_metadata = 0;
  uint64_t edge_stream = 0;
  uint64_t edge_reader = 0;
  uint64_t bloom_filter = 0;
  uint64_t search_index = 0;  // text and vector indexes share it
  uint64_t path_registry = 0;
  uint64_t ram_page_cache = 0;  // memory tier of the range cache
  uint64_t node_cache = 0;
  uint64_t adjacency = 0;

  bool operator==(const CacheBudgets&) const = default;
};

// Reads one variable: nullopt when unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// VELKDB_CACHE_MAX_BYTES, or 1 GiB; read on every call.
uint64_t cache_max_bytes();
uint64_t cache_max_bytes_from(const EnvLookup& env);
// VELKDB_ADJACENCY switched on; read on every call.
bool adjacency_enabled();

// Fits the twelve budgets into `total` (proportionally, flooring, then
// handing the lost bytes out one at a time in field order) and sets
// `total_bytes`. Budgets that already fit stay as they are.
CacheBudgets scale_budgets(CacheBudgets budgets, uint64_t total);

// The nine table-cache budgets as requested by their MiB variables, before
// any switch or fitting (a client's own set uses them as they are).
void read_table_budgets(const EnvLookup& env, CacheBudgets& b);
void read_table_budgets(CacheBudgets& b);

// The budgets as the given environment configures them.
CacheBudgets compute_cache_budgets(const EnvLookup& env);

// The process-wide budgets, computed on first use and fixed afterwards.
const CacheBudgets& cache_budgets();

}  // namespace velk::cache_config
