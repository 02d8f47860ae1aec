#include "storage/cache/env_budget.h"

#include <limits>

#include "core/env.h"

namespace velk::cache_config {

namespace {
constexpr uint64_t kMaxMib = (uint64_t{1} << 44) - 1;
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
}  // namespace

uint64_t budget_mib_from(const std::optional<std::string>& value, uint64_t default_mib) {
  uint64_t mib = default_mib;
  if (value) {
    if (auto parsed = env::parse_u64(*value)) mib = *parsed;
  }
  return mib > kMaxMib ? kMaxU64 : mib << 20;
}

uint64_t env_budget_mib(const std::string& name, uint64_t default_mib) {
  return budget_mib_from(env::get(name), default_mib);
}

ClientCacheBudgets ClientCacheBudgets::from_env() {
  ClientCacheBudgets b;
  b.decoded_node_row_groups = env_budget_mib("VELKDB_DECODED_NODE_RG_CACHE_BUDGET_MIB", 256);
  b.property_sidecars = env_budget_mib("VELKDB_PROPERTY_SIDECAR_CACHE_BUDGET_MIB", 512);
  b.path_registry = env_budget_mib("VELKDB_CACHE_PATH_REGISTRY_BUDGET_MIB", 32);
  b.sst_metadata = env_budget_mib("VELKDB_SST_METADATA_CACHE_BUDGET_MIB", 64);
  b.edge_streams = env_budget_mib("VELKDB_EDGE_STREAM_CACHE_BUDGET_MIB", 256);
  b.edge_readers = env_budget_mib("VELKDB_EDGE_READER_CACHE_BUDGET_MIB", 256);
  b.bloom_filters = env_budget_mib("VELKDB_BLOOM_FILTER_CACHE_BUDGET_MIB", 64);
  const uint64_t text = env_budget_mib("VELKDB_TEXT_INDEX_CACHE_BUDGET_MIB", 512);
  const uint64_t vector = env_budget_mib("VELKDB_VECTOR_INDEX_CACHE_BUDGET_MIB", 512);
  b.search_indexes = text > kMaxU64 - vector ? kMaxU64 : text + vector;
  return b;
}

}  // namespace velk::cache_config
