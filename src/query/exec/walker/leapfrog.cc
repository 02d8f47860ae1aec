#include "query/exec/walker/leapfrog.h"

#include <algorithm>
#include <queue>

#include <fmt/format.h>

#include "core/profile.h"
#include "storage/sst/nodes/predicate.h"
#include "query/exec/walker/walker_graph_values.h"
#include "query/exec/walker/walker_limits.h"
#include "query/exec/walker/walker_ops.h"

namespace velk::exec::leapfrog {

namespace {

struct Cursor {
  std::span<const NodeId> list;
  size_t pos = 0;
  bool at_end() const { return pos >= list.size(); }
  const NodeId& key() const { return list[pos]; }
};

ExecError runtime(std::string message) { return ExecError::runtime(std::move(message)); }

constexpr std::string_view kUndirectedAtLevel =
    "MultiwayJoin v0: undirected edges (`-[]-`) are not supported; cycle detection pass should canonicalise to Right "
    "or Left";

// One type's partner list of `w`, through the run's cache.
ExecResult<std::vector<NodeId>> sorted_partners(const Snapshot& snap, const NodeId& w, const std::string& type,
                                                EdgeDirection direction, MultiwayJoinState& state) {
  std::string key = type;
  key.push_back('\0');
  key.push_back(direction == EdgeDirection::Outgoing ? 'o' : 'i');
  key.append(reinterpret_cast<const char*>(w.bytes().data()), w.bytes().size());
  if (auto it = state.partner_cache.find(key); it != state.partner_cache.end()) return it->second;
  auto list = VELK_TRY(walker::from_storage(snap.sorted_partners(w, type, direction, false)));
  const uint64_t bytes = key.size() + list.size() * sizeof(NodeId) + 64;
  if (state.partner_cache_bytes + bytes <= kPartnerCacheBytes) {
    state.partner_cache_bytes += bytes;
    state.partner_cache.emplace(std::move(key), list);
  }
  return list;
}

// The partner ids of `w` over one pattern relationship: one type's list as
// stored, several types' lists merged.
ExecResult<std::vector<NodeId>> partners(const Snapshot& snap, const NodeId& w, const std::vector<std::string>& types,
                                         EdgeDirection direction, MultiwayJoinState& state) {
  if (types.size() == 1) return sorted_partners(snap, w, types.front(), direction, state);
  std::vector<std::vector<NodeId>> lists;
  lists.reserve(types.size());
  for (const auto& t : types) lists.push_back(VELK_TRY(sorted_partners(snap, w, t, direction, state)));
  return merge_sorted(lists);
}

// The leaf: every relationship checked between the bound ids, the match
// listed once per combination of matching types.
// Combinations of one matching type per relationship in which no
// relationship repeats one its MATCH bound before it (same type and ends).
uint64_t distinct_combinations(const plan::MultiwayJoin& node,
                               const std::vector<std::vector<const std::string*>>& found,
                               const std::vector<std::pair<NodeId, NodeId>>& ends, std::vector<size_t>& chosen,
                               size_t at) {
  if (at == found.size()) return 1;
  uint64_t n = 0;
  for (size_t k = 0; k < found[at].size(); ++k) {
    // Either side of a pair may list the other: each pair is checked once
    // both are chosen, whichever comes first in the join's order.
    bool repeats = false;
    for (size_t j = 0; j < at && !repeats; ++j) {
      const auto& mine = node.edges[at].distinct_from;
      const auto& theirs = node.edges[j].distinct_from;
      const bool avoids = std::find(mine.begin(), mine.end(), j) != mine.end() ||
                          std::find(theirs.begin(), theirs.end(), at) != theirs.end();
      repeats = avoids && ends[j] == ends[at] && *found[j][chosen[j]] == *found[at][k];
    }
    if (repeats) continue;
    chosen[at] = k;
    const uint64_t more = distinct_combinations(node, found, ends, chosen, at + 1);
    n = n > UINT64_MAX - more ? UINT64_MAX : n + more;
  }
  return n;
}

ExecResult<void> emit(const plan::MultiwayJoin& node, const Snapshot& snap, MultiwayJoinState& state) {
  uint64_t multiplicity = 1;
  bool distinct = false;
  std::vector<std::vector<const std::string*>> found(node.edges.size());
  std::vector<std::pair<NodeId, NodeId>> ends;
  ends.reserve(node.edges.size());
  for (const auto& edge : node.edges) {
    VELK_ASSERT(edge.from_idx < state.bound.size() && edge.to_idx < state.bound.size(),
                "multiway join relationship outside its variables");
    const auto& from = state.bound[edge.from_idx];
    const auto& to = state.bound[edge.to_idx];
    if (!from) return std::unexpected(runtime("MultiwayJoin: from_idx not bound at leaf level"));
    if (!to) return std::unexpected(runtime("MultiwayJoin: to_idx not bound at leaf level"));
    if (edge.direction != plan::kOutgoing && edge.direction != plan::kIncoming) {
      return std::unexpected(runtime("MultiwayJoin v0: undirected edges not supported"));
    }
    const NodeId& src = edge.direction == plan::kOutgoing ? *from : *to;
    const NodeId& dst = edge.direction == plan::kOutgoing ? *to : *from;
    uint64_t count = 0;
    auto& types = found[ends.size()];
    for (const auto& type : edge.edge_types) {
      if (VELK_TRY(walker::from_storage(snap.edge_point_lookup(type, src, dst)))) {
        ++count;
        types.push_back(&type);
      }
    }
    ends.emplace_back(src, dst);
    distinct = distinct || !edge.distinct_from.empty();
    multiplicity = walker::saturating_mul(multiplicity, count);
    if (multiplicity == 0) return {};
  }
  if (distinct) {
    std::vector<size_t> chosen(found.size(), 0);
    multiplicity = distinct_combinations(node, found, ends, chosen, 0);
    if (multiplicity == 0) return {};
  }
  std::vector<FactorBinding> bindings;
  bindings.reserve(node.vars.size());
  for (size_t i = 0; i < node.vars.size(); ++i) {
    if (!state.nodes[i]) {
      return std::unexpected(
          runtime(fmt::format("MultiwayJoin: variable `{}` not materialised at leaf level", node.vars[i].variable)));
    }
    bindings.push_back(FactorBinding{RuntimeValue::node(*state.nodes[i]), state.names[i]});
  }
  const uint32_t t = state.result.push(std::move(bindings), 0);
  // Multiplicity counts relationship combinations, at most one per listed
  // type and relationship: it stays small.
  for (uint64_t i = 0; i < multiplicity; ++i) state.result.leaves.push_back(t);
  return {};
}

}  // namespace

size_t seek(std::span<const NodeId> list, size_t pos, const NodeId& target) {
  const size_t n = list.size();
  if (pos >= n || !(list[pos] < target)) return pos;
  size_t lo = pos, step = 1, hi = n;
  for (;;) {
    const size_t probe = step > n - pos ? n : pos + step;
    if (probe >= n) {
      hi = n;
      break;
    }
    if (!(list[probe] < target)) {
      hi = probe;
      break;
    }
    lo = probe;
    step = step > (SIZE_MAX >> 1) ? SIZE_MAX : step * 2;
  }
  // list[lo] < target; hi is n or holds an id not below it.
  return static_cast<size_t>(std::lower_bound(list.begin() + static_cast<std::ptrdiff_t>(lo) + 1,
                                              list.begin() + static_cast<std::ptrdiff_t>(hi), target) -
                             list.begin());
}

std::vector<NodeId> merge_sorted(const std::vector<std::vector<NodeId>>& lists) {
  using Entry = std::pair<NodeId, std::pair<size_t, size_t>>;  // id, (list, position)
  auto greater = [](const Entry& a, const Entry& b) {
    if (a.first != b.first) return b.first < a.first;
    return b.second.first < a.second.first;
  };
  std::priority_queue<Entry, std::vector<Entry>, decltype(greater)> heap(greater);
  for (size_t i = 0; i < lists.size(); ++i) {
    if (!lists[i].empty()) heap.push({lists[i][0], {i, 0}});
  }
  std::vector<NodeId> out;
  while (!heap.empty()) {
    Entry top = heap.top();
    heap.pop();
    if (out.empty() || out.back() != top.first) out.push_back(top.first);
    const auto [list, pos] = top.second;
    if (pos + 1 < lists[list].size()) heap.push({lists[list][pos + 1], {list, pos + 1}});
  }
  return out;
}

std::vector<NodeId> intersect(const std::vector<std::vector<NodeId>>& lists) {
  std::vector<NodeId> out;
  if (lists.empty()) return out;
  std::vector<Cursor> cursors;
  cursors.reserve(lists.size());
  for (const auto& l : lists) {
    if (l.empty()) return out;
    cursors.push_back(Cursor{l, 0});
  }
  const size_t k = cursors.size();
  if (k == 1) return lists.front();
  std::stable_sort(cursors.begin(), cursors.end(), [](const Cursor& a, const Cursor& b) { return a.key() < b.key(); });
  size_t p = 0;
  for (;;) {
    Cursor& c = cursors[p];
    if (c.at_end()) break;
    const Cursor& top = cursors[(p + k - 1) % k];
    if (top.at_end()) break;
    const NodeId m = top.key();
    if (c.key() == m) {
      out.push_back(m);
      if (++c.pos >= c.list.size()) break;
    } else {
      c.pos = seek(c.list, c.pos, m);
      if (c.at_end()) break;
    }
    p = (p + 1) % k;
  }
  return out;
}

ExecResult<void> multiway_join(size_t level, const plan::MultiwayJoin& node, const walker::ExecEnv& env,
                               MultiwayJoinState& state) {
  const Snapshot& snap = env.snapshot;
  if (level == node.ordering.size()) return emit(node, snap, state);
  VELK_ASSERT(node.ordering[level] < node.vars.size(), "multiway join ordering outside its variables");
  const size_t v = static_cast<size_t>(node.ordering[level]);
  const plan::JoinVar& var = node.vars[v];

  // Partner constraints: (bound neighbour, direction seen from it, types).
  struct Constraint {
    size_t w;
    EdgeDirection direction;
    const std::vector<std::string>* types;
  };
  std::vector<Constraint> constraints;
  for (const auto& edge : node.edges) {
    VELK_ASSERT(edge.from_idx < node.vars.size() && edge.to_idx < node.vars.size(),
                "multiway join relationship outside its variables");
    size_t w;
    uint8_t byte;
    if (edge.from_idx == v && edge.to_idx != v && state.bound[edge.to_idx]) {
      w = static_cast<size_t>(edge.to_idx);
      byte = 0;
    } else if (edge.to_idx == v && edge.from_idx != v && state.bound[edge.from_idx]) {
      w = static_cast<size_t>(edge.from_idx);
      byte = 1;
    } else {
      continue;
    }
    if (edge.direction == plan::kOutgoing) {
      byte ^= 1;
    } else if (edge.direction != plan::kIncoming) {
      return std::unexpected(runtime(std::string(kUndirectedAtLevel)));
    }
    constraints.push_back(Constraint{w, byte ? EdgeDirection::Incoming : EdgeDirection::Outgoing, &edge.edge_types});
  }

  auto descend = [&](const NodeId& id, StoredNode stored) -> ExecResult<void> {
    state.bound[v] = id;
    state.nodes[v] = walker::node_from_record(std::move(stored));
    return multiway_join(level + 1, node, env, state);
  };

  if (constraints.empty()) {
    if (level > 0) {
      return std::unexpected(runtime(fmt::format(
          "MultiwayJoin: variable `{}` at level {} has no edge to a prior variable; planner emitted an unconnected "
          "ordering",
          var.variable, level)));
    }
    if (!var.label) {
      return std::unexpected(runtime(fmt::format("MultiwayJoin v0: outer variable `{}` requires a label", var.variable)));
    }
    auto nodes = VELK_TRY(walker::from_storage(snap.scan_label_nodes(*var.label, std::nullopt, var.predicates, env.limits)));
    for (auto& n : nodes) {
      // A long join stays within the query deadline.
      VELK_TRY(walker::check_deadline(env));
      const NodeId id = n.id;
      VELK_TRY(descend(id, std::move(n)));
    }
  } else {
    std::vector<NodeId> candidates;
    {
      std::vector<std::vector<NodeId>> lists;
      lists.reserve(constraints.size());
      for (const auto& c : constraints) {
        lists.push_back(c.types->empty() ? std::vector<NodeId>{}
                                         : VELK_TRY(partners(snap, *state.bound[c.w], *c.types, c.direction, state)));
      }
      candidates = intersect(lists);
    }
    for (const NodeId& id : candidates) {
      auto n = VELK_TRY(walker::from_storage(var.label ? snap.lookup_node(*var.label, id) : snap.lookup_node_by_id(id)));
      if (!n || !predicates::row_matches(n->properties, var.predicates)) continue;
      VELK_TRY(descend(id, std::move(*n)));
    }
  }
  state.bound[v].reset();
  state.nodes[v].reset();
  return {};
}

}  // namespace velk::exec::leapfrog

namespace velk::exec::walker {

ExecResult<FactorizedResult> execute_multiway_join_factor(const plan::MultiwayJoin& node, const ExecEnv& env) {
  profile::TimedScope timed("walker::execute_multiway_join_factor");
  if (node.vars.empty()) return FactorizedResult::unit();
  if (node.ordering.size() != node.vars.size()) {
    return std::unexpected(ExecError::runtime(fmt::format("MultiwayJoin: ordering length {} does not match vars length {}",
                                                          node.ordering.size(), node.vars.size())));
  }
  leapfrog::MultiwayJoinState state;
  state.result = FactorizedResult::unit();
  state.result.leaves.clear();
  state.bound.resize(node.vars.size());
  state.nodes.resize(node.vars.size());
  for (const auto& v : node.vars) state.names.push_back(std::make_shared<const std::string>(v.variable));
  VELK_TRY(leapfrog::multiway_join(0, node, env, state));
  return std::move(state.result);
}

}  // namespace velk::exec::walker
