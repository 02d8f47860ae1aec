#include "query/procedures/vector_filter_candidates.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "core/runtime/runtime.h"
#include "storage/snapshot/snapshot.h"

namespace velk::procedure {

uint64_t parse_filter_id_candidate_cap(const char* text) {
  if (text == nullptr) return kDefaultFilterIdCandidateCap;
  std::string_view s(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefaultFilterIdCandidateCap;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultFilterIdCandidateCap;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return kDefaultFilterIdCandidateCap;
    value = value * 10 + digit;
  }
  return value;
}

exec::ExecResult<std::optional<std::set<NodeId>>> vector_filter_candidates(const Snapshot& snapshot,
                                                                             std::string_view label,
                                                                             std::span<const SearchFilterTerm> terms,
                                                                             const runtime::QueryContext* ctx) {
  using R = std::optional<std::set<NodeId>>;
  const uint64_t cap = parse_filter_id_candidate_cap(std::getenv("VELKDB_VECTOR_FILTER_ID_CANDIDATE_CAP"));
  if (cap == 0) return R();
  std::optional<std::set<NodeId>> running;
  for (const auto& term : terms) {
    std::set<NodeId> term_set;
    bool restricts = true;
    for (const auto& value : term.values) {
      // One id beyond the room left shows that the term matches more than
      // the cap; asking for exactly the room would cut the list silently
      // and drop matching nodes from the search.
      if (ctx && ctx->should_stop()) return std::unexpected(exec::ExecError::timeout());
      const uint64_t room = cap - term_set.size() + 1;
      auto found = snapshot.indexed_node_ids_by_property_value(label, term.property, value, room);
      if (!found) return std::unexpected(exec::ExecError(std::move(found).error()));
      if (found->kind != IndexedNodeIds::Kind::Ids) {
        restricts = false;
        break;
      }
      term_set.insert(found->ids.begin(), found->ids.end());
      if (term_set.size() > cap) {
        restricts = false;
        break;
      }
    }
    if (!restricts) continue;
    if (!running) {
      running = std::move(term_set);
    } else {
      std::set<NodeId> both;
      std::set_intersection(running->begin(), running->end(), term_set.begin(), term_set.end(),
                            std::inserter(both, both.end()));
      running = std::move(both);
    }
    if (running->empty()) return running;
  }
  return running;
}

}  // namespace velk::procedure
