#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/schema.h"
#include "storage/manifest/manifest.h"
#include "storage/manifest/search_index_decl.h"
#include "storage/manifest/stats.h"

// The per-statement summary of the stored graph that the optimiser reads.
// Built from the manifest alone: memtable rows are not counted.
namespace velk::plan {

struct PropertyStatistics {
  std::optional<uint64_t> distinct_count;
  std::optional<StatScalar> min;
  std::optional<StatScalar> max;
  uint64_t null_count = 0;
  uint64_t value_count = 0;
  bool unique = false;
  bool indexed = false;
  bool operator==(const PropertyStatistics&) const = default;
};

struct LabelStatistics {
  std::string label;
  uint64_t node_count = 0;
  std::map<std::string, PropertyStatistics, std::less<>> properties;

  const PropertyStatistics* property(std::string_view name) const;
  bool operator==(const LabelStatistics&) const = default;
};

struct EdgeTypeStatistics {
  std::string edge_type;
  std::optional<std::string> src_label;
  std::optional<std::string> dst_label;
  uint64_t edge_count = 0;
  double out_degree = 0.0;  // average out-degree per source key
  uint64_t max_out_degree = 0;
  double in_degree = 0.0;  // average in-degree per target key
  uint64_t max_in_degree = 0;
  bool operator==(const EdgeTypeStatistics&) const = default;
};

struct PlannerStatistics {
  std::vector<VectorIndexDescriptor> vector_indexes;
  std::vector<Constraint> constraints;
  std::vector<IndexDef> indexes;
  std::map<std::string, LabelStatistics, std::less<>> labels;
  std::map<std::string, EdgeTypeStatistics, std::less<>> edge_types;
  uint64_t node_count = 0;
  uint64_t edge_count = 0;

  // Never fails: unusable sketches only remove distinct estimates.
  static PlannerStatistics collect(const Manifest& manifest);

  const LabelStatistics* label(std::string_view name) const;
  const PropertyStatistics* property(std::string_view label, std::string_view property) const;
  const EdgeTypeStatistics* edge_type(std::string_view name) const;
};

// The smaller / larger of two statistics scalars under the merge rules: only
// same-kind values order; otherwise the later value wins for min and the
// current one for max.
std::optional<StatScalar> merge_min(const std::optional<StatScalar>& current, const std::optional<StatScalar>& next);
std::optional<StatScalar> merge_max(const std::optional<StatScalar>& current, const std::optional<StatScalar>& next);

// "prop_age" -> "age"; other names unchanged.
std::string_view strip_property_column_prefix(std::string_view column);

}  // namespace velk::plan
