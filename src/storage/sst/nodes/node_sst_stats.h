#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "core/schema.h"
#include "storage/manifest/stats.h"
#include "storage/sst/nodes/hll_sketch.h"
#include "storage/storage_error.h"

namespace velk {

namespace node_sst {

// Per declared property, in order: summed null counts and the folded minimum
// and maximum of the footer's chunk statistics for "prop_{name}", with the
// column's sketch when it is not empty. A column without a leaf of that name
// (float vectors) gets a bare entry; a non-finite float bound is left out.
StorageResult<std::vector<PropertyColumnStats>> column_stats(
    const std::vector<PropertyDefRepr>& properties, std::span<const uint8_t> file,
    const std::map<std::string, HllSketch, std::less<>>& sketches);

// The properties that get a column sketch: the scalar types.
bool is_sketched(const DataType& type);

}  // namespace node_sst

// Per (label, property) statistics of the live nodes a build writes.
struct LabelPropertyAccumulator {
  HllSketch sketch = HllSketch::with_precision(HllSketch::kTablePrecision);
  std::optional<PredicateValue> min;
  std::optional<PredicateValue> max;
  uint64_t non_null_count = 0;
};

struct LabelStatsAccumulator {
  std::map<uint32_t, uint64_t> label_counts;
  std::map<std::pair<uint32_t, std::string>, LabelPropertyAccumulator> entries;

  // The entry each value of the previous node went to, by the value's place
  // among that node's values: nodes of one label mostly carry the same
  // names, so a node's entries are found without a map search (and without
  // the copy of the name a search key needs). A copy starts without them,
  // as they point into the source's map.
  class RecentEntries {
   public:
    struct Slot {
      uint32_t label = 0;
      std::string_view name;  // the entry's key in `entries`
      LabelPropertyAccumulator* entry = nullptr;
    };
    RecentEntries() = default;
    RecentEntries(const RecentEntries&) {}
    RecentEntries& operator=(const RecentEntries&) {
      slots.clear();
      return *this;
    }
    RecentEntries(RecentEntries&&) noexcept = default;
    RecentEntries& operator=(RecentEntries&&) noexcept = default;
    std::vector<Slot> slots;
  };
  RecentEntries recent;
  // VELKDB_LABEL_STATS_MAP_LOOKUP=1 searches the map for every value, for
  // comparing the roads.
  bool map_lookup = map_lookup_from_env();
  static bool map_lookup_from_env();

  // Counts the node under each of its labels (twice for a label listed
  // twice) and folds its scalar properties into those labels' entries.
  void observe(std::span<const uint32_t> labels, const PropertyMap& properties);
  // One record per entry in key order, after adding an empty entry for every
  // declared property of each counted label; nulls are the label's count
  // minus the values seen.
  std::vector<PerLabelPropertyStat> build_per_label(const std::vector<LabelDef>& schema_labels,
                                                    const std::vector<std::string>& label_names) &&;
};

}  // namespace velk
