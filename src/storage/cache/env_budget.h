#pragma once

// Byte budgets of the caches, configured in MiB through the environment.

#include <cstdint>
#include <optional>
#include <string>

namespace velk::cache_config {

// The value times 2^20 bytes: unsigned decimal with an optional leading
// "+"; `default_mib` when unset, not UTF-8 or unparsable; the largest u64
// once the value passes 2^44 - 1 MiB.
uint64_t budget_mib_from(const std::optional<std::string>& value, uint64_t default_mib);
uint64_t env_budget_mib(const std::string& name, uint64_t default_mib);

// The budgets a Client's cache set is built with, read once per client.
struct ClientCacheBudgets {
  uint64_t decoded_node_row_groups = 0;  // VELKDB_DECODED_NODE_RG_CACHE_BUDGET_MIB, 256
  uint64_t property_sidecars = 0;        // VELKDB_PROPERTY_SIDECAR_CACHE_BUDGET_MIB, 512
  uint64_t path_registry = 0;            // VELKDB_CACHE_PATH_REGISTRY_BUDGET_MIB, 32
  uint64_t sst_metadata = 0;             // VELKDB_SST_METADATA_CACHE_BUDGET_MIB, 64
  uint64_t edge_streams = 0;             // VELKDB_EDGE_STREAM_CACHE_BUDGET_MIB, 256
  uint64_t edge_readers = 0;             // VELKDB_EDGE_READER_CACHE_BUDGET_MIB, 256
  uint64_t bloom_filters = 0;            // VELKDB_BLOOM_FILTER_CACHE_BUDGET_MIB, 64
  // VELKDB_TEXT_INDEX_CACHE_BUDGET_MIB (512) + VELKDB_VECTOR_INDEX_CACHE_BUDGET_MIB
  // (512), saturating.
  uint64_t search_indexes = 0;

  static ClientCacheBudgets from_env();
};

}  // namespace velk::cache_config
