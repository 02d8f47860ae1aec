#include "storage/cache_base/cache_config.h"

#include <array>
#include <limits>

#include "core/env.h"
#include "storage/cache_base/cache_weight.h"
#include "storage/cache_base/env_budget.h"

namespace velk::cache_config {

namespace {

using cache_weight::saturating_add;

std::optional<std::string> process_env(const std::string& name) { return env::get(name); }

// The fitted fields in the order the remainder is handed out.
std::array<uint64_t*, 12> fitted_fields(CacheBudgets& b) {
  return {&b.object_bytes, &b.decoded_row_group, &b.property_sidecar, &b.sst_metadata, &b.edge_stream,
          &b.edge_reader,  &b.bloom_filter,      &b.search_index,     &b.path_registry, &b.ram_page_cache,
          &b.node_cache,   &b.adjacency};
}

uint64_t mib(const EnvLookup& env, const char* name, uint64_t default_mib) {
  return budget_mib_from(env(name), default_mib);
}

}  // namespace

void read_table_budgets(const EnvLookup& env, CacheBudgets& b) {
  b.object_bytes = mib(env, "VELKDB_SST_CACHE_BUDGET_MIB", 256);
  b.decoded_row_group = mib(env, "VELKDB_DECODED_NODE_RG_CACHE_BUDGET_MIB", 256);
  b.property_sidecar = mib(env, "VELKDB_PROPERTY_SIDECAR_CACHE_BUDGET_MIB", 512);
  b.sst_metadata = mib(env, "VELKDB_SST_METADATA_CACHE_BUDGET_MIB", 64);
  b.edge_stream = mib(env, "VELKDB_EDGE_STREAM_CACHE_BUDGET_MIB", 256);
  b.edge_reader = mib(env, "VELKDB_EDGE_READER_CACHE_BUDGET_MIB", 256);
  b.bloom_filter = mib(env, "VELKDB_BLOOM_FILTER_CACHE_BUDGET_MIB", 64);
  b.search_index = saturating_add(mib(env, "VELKDB_TEXT_INDEX_CACHE_BUDGET_MIB", 512),
                                  mib(env, "VELKDB_VECTOR_INDEX_CACHE_BUDGET_MIB", 512));
  b.path_registry = mib(env, "VELKDB_CACHE_PATH_REGISTRY_BUDGET_MIB", 32);
}

void read_table_budgets(CacheBudgets& b) { read_table_budgets(process_env, b); }

uint64_t cache_max_bytes_from(const EnvLookup& env) {
  // An empty value is invalid here, which ends at the default as well.
  return exact_byte_count(env("VELKDB_CACHE_MAX_BYTES")).value_or(kDefaultCacheMaxBytes);
}

uint64_t cache_max_bytes() { return cache_max_bytes_from(process_env); }

bool adjacency_enabled() { return env::switch_on("VELKDB_ADJACENCY"); }

CacheBudgets scale_budgets(CacheBudgets budgets, uint64_t total) {
  if (total == 0) return CacheBudgets{};
  auto fields = fitted_fields(budgets);
  unsigned __int128 sum = 0;
  for (uint64_t* f : fields) sum += *f;
  if (sum > total) {
    std::array<uint64_t, 12> requested{};
    uint64_t given = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
      requested[i] = *fields[i];
      *fields[i] = static_cast<uint64_t>(static_cast<unsigned __int128>(requested[i]) * total / sum);
      given += *fields[i];
    }
    uint64_t left = total - given;
    while (left > 0) {
      bool gave = false;
      for (size_t i = 0; i < fields.size() && left > 0; ++i) {
        if (*fields[i] < requested[i]) {
          *fields[i] += 1;
          left -= 1;
          gave = true;
        }
      }
      if (!gave) break;
    }
  }
  budgets.total_bytes = total;
  return budgets;
}

CacheBudgets compute_cache_budgets(const EnvLookup& env) {
  const uint64_t total = cache_max_bytes_from(env);
  const bool sst_on = env::is_switch_default_on(env("VELKDB_SST_CACHE"));
  const bool node_on = env::is_switch_default_on(env("VELKDB_NODE_CACHE"));
  const bool adjacency_on = env::is_switch_on(env("VELKDB_ADJACENCY"));

  CacheBudgets b;
  if (sst_on) read_table_budgets(env, b);
  // Empty after trimming means not given for these two.
  b.ram_page_cache = exact_byte_count(env("VELKDB_RAM_PAGE_CACHE_MAX_BYTES")).value_or(kDefaultRamPageCacheBytes);
  b.node_cache = node_on ? mib(env, "VELKDB_NODE_CACHE_BUDGET_MIB", 256) : 0;
  b.adjacency = adjacency_on ? mib(env, "VELKDB_ADJACENCY_BUDGET_MIB", 512) : 0;

  const std::optional<uint64_t> search_cap = exact_byte_count(env("VELKDB_SEARCH_INDEX_CACHE_MAX_BYTES"));
  if (search_cap && total != 0 && b.search_index != 0) {
    // The cap is the share itself, bounded only by the total.
    const uint64_t share = std::min(*search_cap, total);
    b.search_index = 0;
    b = scale_budgets(b, total - share);
    b.search_index = share;
    b.total_bytes = total;
    return b;
  }
  return scale_budgets(b, total);
}

const CacheBudgets& cache_budgets() {
  static const CacheBudgets budgets = compute_cache_budgets(process_env);
  return budgets;
}

}  // namespace velk::cache_config
