#pragma once

// The worst-case-optimal multiway join: the pattern's node variables are
// bound one by one in the planned order, each from the intersection of the
// sorted partner lists of the variables already bound next to it (leapfrog
// intersection over galloping cursors); the last level checks every pattern
// relationship and lists the match once per relationship combination.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "query/exec/row.h"
#include "query/exec/walker/walker.h"

namespace velk::exec::leapfrog {

// The first position at or after `pos` whose id is not below `target`:
// probes at distances 1, 2, 4, ... then binary-searches the last step.
size_t seek(std::span<const NodeId> list, size_t pos, const NodeId& target);

// The ascending union of ascending lists, each id once.
std::vector<NodeId> merge_sorted(const std::vector<std::vector<NodeId>>& lists);

// The ascending ids present in every list (leapfrog intersection).
std::vector<NodeId> intersect(const std::vector<std::vector<NodeId>>& lists);

// What the levels of one join share: the result so far and, per variable,
// the id and node bound on the current path.
struct MultiwayJoinState {
  FactorizedResult result;
  std::vector<std::optional<NodeId>> bound;
  std::vector<std::optional<NodeValue>> nodes;
  std::vector<std::shared_ptr<const std::string>> names;
  // Partner lists already read in this run, keyed by type, direction and
  // node: a node is revisited under many bindings of the variables before
  // it. Bounded by kPartnerCacheBytes; past it lists are read afresh.
  std::unordered_map<std::string, std::vector<NodeId>> partner_cache;
  uint64_t partner_cache_bytes = 0;
};

inline constexpr uint64_t kPartnerCacheBytes = 64u << 20;

// Binds the variable of level `level` and runs the levels below it; the
// level past the last variable emits the match.
ExecResult<void> multiway_join(size_t level, const plan::MultiwayJoin& node, const walker::ExecEnv& env,
                               MultiwayJoinState& state);

}  // namespace velk::exec::leapfrog

namespace velk::exec::walker {

// A MultiwayJoin node answered by the leapfrog join: one tuple per match
// binding every variable, under the root.
ExecResult<FactorizedResult> execute_multiway_join_factor(const plan::MultiwayJoin& node, const ExecEnv& env);

}  // namespace velk::exec::walker
