#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_error.h"
#include "core/result.h"
#include "core/timestamp.h"
#include "core/uuid.h"
#include "storage/manifest/index_descriptors.h"
#include "storage/manifest/sst_kind.h"
#include "storage/manifest/stats.h"

namespace velk::json {
class Reader;
}

namespace velk {

using SstKey = std::array<std::uint8_t, 16>;

// One immutable table or index artifact of a namespace.
struct SstDescriptor {
  Uuid id;
  SstKind kind = SstKind::Nodes;
  std::string scope;
  std::uint32_t level = 0;
  std::string path;
  std::uint64_t size_bytes = 0;
  std::uint64_t row_count = 0;
  timestamp::Timestamp created_at;
  SstKey min_key{};
  SstKey max_key{};
  std::uint64_t min_lsn = 0;
  std::uint64_t max_lsn = 0;
  std::uint64_t schema_version_min = 0;
  std::uint64_t schema_version_max = 0;
  std::vector<PropertyColumnStats> property_stats;
  KindSpecificStats kind_specific;
  std::optional<BloomDescriptor> bloom;
  std::vector<UniquePropertyIndexDescriptor> unique_property_indices;
  std::vector<EqualityIndexDescriptor> equality_property_indices;
  std::vector<CompositeEqualityIndexDescriptor> composite_equality_indices;
  std::optional<LabelIndexDescriptor> label_index;
  std::optional<NodeLocatorDescriptor> node_locator;
  std::vector<PerLabelPropertyStat> per_label_property_stats;

  // Appends the 23-key object. Fails only for a non-finite float in the
  // statistics, which no reader could take back.
  Result<void, json::JsonError> to_json(std::string& out) const;
  static Result<SstDescriptor, json::JsonError> from_json(json::Reader& r);
  bool operator==(const SstDescriptor&) const = default;

  // True for the canonical zero-valued descriptor of a search index's
  // compatibility-barrier object: a ".slb" path, no keys, LSNs, statistics
  // or sidecars, a size that a barrier object can have, and zero index
  // statistics of the index's kind.
  bool is_compat_barrier() const;
};

}  // namespace velk
