#pragma once

// Out-of-core builder of a vector base object: rows arrive in strictly
// ascending NodeId order and go straight to a spool file; finish re-reads
// the spool, partitions it into a centroid tree and writes the object to an
// anonymous file in the spool directory.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "core/schema.h"
#include "storage/manifest/search_index_decl.h"
#include "storage/record/value.h"
#include "storage/search/vector/vector_v5_partition.h"

namespace velk {

struct VectorV5BuildOutput {
  std::string metric;
  uint64_t point_count = 0;
  NodeId first_node_id;
  NodeId last_node_id;
  uint64_t r = 0;
  uint64_t l_build = 0;
  uint32_t dimension = 0;
  float alpha = 0.0f;
  uint32_t root = 0;
  SpoolFile object;  // positioned at offset 0
  uint64_t object_len = 0;
  VectorV5BuildStats stats;
};

class VectorV5ExternalBuilder {
 public:
  // Checks the settings and creates the spool file.
  static StorageResult<VectorV5ExternalBuilder> create(VectorV5ExternalSettings settings);

  // Filters: property name -> Null, Bool or Str. Nothing is written unless
  // every check passes (the first row's header excepted).
  StorageResult<void> push_row(const NodeId& node_id, std::span<const float> components,
                               const std::map<std::string, Value>& filters);

  // Nothing when no row can be indexed. The spool is deleted in every case.
  static StorageResult<std::optional<VectorV5BuildOutput>> finish(VectorV5ExternalBuilder builder,
                                                                 const VectorIndexDescriptor& descriptor,
                                                                 const VectorV5BuildParams& params);

  std::optional<uint64_t> dimension() const { return dimension_; }
  uint64_t row_count() const { return row_count_; }
  uint64_t spool_bytes() const { return spool_bytes_; }
  uint64_t max_frame_bytes() const { return max_frame_bytes_; }
  uint64_t peak_bytes() const { return peak_bytes_; }
  const std::set<std::string>& filter_schema() const { return filter_schema_; }
  const SpoolFile& spool_file() const { return spool_.file; }

 private:
  VectorV5ExternalBuilder() = default;

  std::optional<uint64_t> dimension_;
  VectorV5ExternalSettings settings_;
  VectorV5Spool spool_;
  uint64_t row_count_ = 0;
  std::set<std::string> filter_schema_;
  uint64_t filter_schema_bytes_ = 0;
  uint64_t max_frame_bytes_ = 0;
  uint64_t peak_bytes_ = 0;
  uint64_t spool_bytes_ = 0;
  std::optional<NodeId> last_node_id_;
};

}  // namespace velk

namespace velk::vector_v5 {

// The settings a build reads from the environment.
StorageResult<VectorV5ExternalSettings> external_settings();

// A filter value as both feeders pass it: Null, Bool and Str as they are,
// any other kind as Null. A base object answers only Bool and String
// clauses, so a stray integer in an indexed string property must not fail
// every rebuild of the index.
Value native_filter_or_null(const Value& v);

// The filters a row pushes: for each of `names`, the row's value through
// native_filter_or_null, or Null when the row lacks it.
std::map<std::string, Value> row_filters(const PropertyMap& properties, std::span<const std::string> names);

// The native filter properties of a label: those declared indexed or unique
// with type Bool, Utf8 or LargeUtf8, in byte order, without repeats; none
// for a label the schema does not know.
std::vector<std::string> filter_properties(const Schema& schema, std::string_view label);

StorageResult<uint64_t> effective_page_rows(uint64_t target_rows_per_page, uint64_t dimension, uint64_t max_frame,
                                            uint64_t memory_budget);

}  // namespace velk::vector_v5
