#include "storage/lsm/compaction_due.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "storage/lsm/compaction_picker.h"
#include "storage/lsm/node_scope_compaction.h"
#include "storage/search_lsm/artifact_classification.h"
#include "storage/search_lsm/compaction_plan.h"
#include "storage/search_lsm/search_lsm_policy.h"

namespace velk {

bool compaction_due(const Manifest& m, uint64_t base_bytes, uint64_t level_ratio) {
  uint64_t frontier = 0;
  for (const SstDescriptor& d : m.ssts) {
    if (d.kind == SstKind::Nodes) frontier = std::max(frontier, d.max_lsn);
  }
  for (const VectorIndexDescriptor& d : m.vector_indexes) {
    if (search_index_artifact_current(m, SearchLsmKind::Vector, d.name, frontier)) return true;
  }
  for (const TextIndexDescriptor& d : m.text_indexes) {
    if (search_index_artifact_current(m, SearchLsmKind::Text, d.name, frontier)) return true;
  }

  const SearchLsmPolicy policy = SearchLsmPolicy::from_env().value_or(SearchLsmPolicy{});
  auto plans = plan_search_lsm_compaction(m, policy);
  if (!plans || !plans->empty()) return true;

  std::map<std::pair<SstKind, std::string>, std::vector<const SstDescriptor*>> groups;
  size_t nodes_groups = 0;
  for (const SstDescriptor& d : m.ssts) {
    if (d.kind != SstKind::Nodes && d.kind != SstKind::EdgesFwd && d.kind != SstKind::EdgesInv) continue;
    auto& group = groups[{d.kind, d.scope}];
    if (group.empty() && d.kind == SstKind::Nodes) ++nodes_groups;
    group.push_back(&d);
  }
  const bool full = nodes_groups <= 1 && search_lsm_rebuild_needed(m);
  for (const auto& [key, ssts] : groups) {
    if (key.first != SstKind::Nodes) {
      if (pick_compaction_level(ssts, base_bytes, level_ratio)) return true;
      continue;
    }
    const ScopeDefinitions defs = scope_definitions(m.schema, key.second);
    if (select_compaction_inputs(ssts, base_bytes, level_ratio, defs.properties, defs.indexes, full)) return true;
  }
  return false;
}

}  // namespace velk
