// Shortest paths between endpoints that the input rows bind: one search per
// run of rows with the same source, a bidirectional search for a single
// target, and a level search for every target of the run at once.

#include <algorithm>
#include <map>

#include "core/profile.h"
#include "query/exec/walker/walker_expand.h"
#include "query/exec/walker/walker_graph_values.h"
#include "query/exec/walker/walker_limits.h"

namespace velk::exec::walker {

namespace {

struct PathResult {
  std::vector<RuntimeValue> elements;
  std::vector<RuntimeValue> rels;
};

struct LevelEntry {
  std::vector<RuntimeValue> elements;
  std::vector<EdgeKey> keys;
  std::vector<RuntimeValue> rels;
  NodeId node;
};

struct SearchSide {
  std::vector<NodeId> frontier;
  uint32_t depth = 0;
  NodeIdMap<uint32_t> depth_map;
  NodeIdMap<std::pair<NodeId, EdgeRecord>> parent;
  Direction direction = plan::kOutgoing;
};

struct MeetingPoint {
  bool found = false;
  uint32_t length = 0;
  NodeId node;
};

Direction reversed(Direction d) {
  if (d == plan::kOutgoing) return plan::kIncoming;
  if (d == plan::kIncoming) return plan::kOutgoing;
  return d;
}

ExecResult<std::optional<StoredNode>> read_node(const Snapshot& snap, const NodeId& id) {
  auto r = snap.lookup_node_by_id(id);
  if (!r) return std::unexpected(ExecError(std::move(r).error()));
  return std::move(*r);
}

bool has_all_labels(const NodeValue& n, const std::vector<std::string>& want) {
  for (const auto& l : want) {
    if (std::find(n.labels.begin(), n.labels.end(), l) == n.labels.end()) return false;
  }
  return true;
}

ExecResult<void> expand_search_side(SearchSide& side, const SearchSide& other, MeetingPoint& meet,
                                    const Snapshot& snap, const std::vector<std::string>& types, RelReadMode mode,
                                    const ExecEnv& env) {
  const uint32_t depth = side.depth + 1;
  std::vector<NodeId> next;
  for (const NodeId& c : side.frontier) {
    VELK_TRY(check_deadline(env));
    auto edges = VELK_TRY(fetch_node_edges(c, types, snap, side.direction, mode));
    for (auto& edge : edges) {
      const NodeId f = far_end(edge, c, side.direction);
      if (side.depth_map.contains(f)) continue;
      side.depth_map.emplace(f, depth);
      side.parent.emplace(f, std::make_pair(c, std::move(edge)));
      if (auto it = other.depth_map.find(f); it != other.depth_map.end()) {
        const uint32_t candidate = depth + it->second;
        if (!meet.found || candidate < meet.length) meet = MeetingPoint{true, candidate, f};
      }
      next.push_back(f);
    }
  }
  side.frontier = std::move(next);
  side.depth = depth;
  return {};
}

}  // namespace

std::optional<NodeValue> find_bound_node(std::span<const Row> rows, const std::string& var, const NodeId& id) {
  for (const Row& r : rows) {
    const RuntimeValue* v = r.get(var);
    const NodeValue* n = v ? v->as_node() : nullptr;
    if (n && n->id == id) return *n;
  }
  return std::nullopt;
}

ExecResult<std::optional<PathAndRels>> bidirectional_shortest_path(
    const std::optional<NodeValue>& target_node, const std::optional<RuntimeValue>& source_value,
    const Snapshot& snap, const std::vector<std::string>& types, const NodeId& source, const NodeId& target,
    uint32_t max_hops, bool build_path, Direction direction, RelReadMode mode, const ExecEnv& env) {
  SearchSide fwd, bwd;
  fwd.frontier = {source};
  fwd.depth_map.emplace(source, 0);
  fwd.direction = direction;
  bwd.frontier = {target};
  bwd.depth_map.emplace(target, 0);
  bwd.direction = reversed(direction);
  MeetingPoint meet;
  for (;;) {
    const uint32_t s = fwd.depth + bwd.depth;
    if (meet.found && s >= meet.length) break;
    if (s >= max_hops || fwd.frontier.empty() || bwd.frontier.empty()) break;
    if (bwd.frontier.size() < fwd.frontier.size()) {
      VELK_TRY(expand_search_side(bwd, fwd, meet, snap, types, mode, env));
    } else {
      VELK_TRY(expand_search_side(fwd, bwd, meet, snap, types, mode, env));
    }
  }
  if (!meet.found || meet.length > max_hops) return std::optional<PathAndRels>();

  std::vector<NodeId> nodes{meet.node};
  std::vector<EdgeRecord> edges;
  for (NodeId cur = meet.node; cur != source;) {
    auto it = fwd.parent.find(cur);
    VELK_ASSERT(it != fwd.parent.end(), "forward parent chain");
    nodes.push_back(it->second.first);
    edges.push_back(it->second.second);
    cur = it->second.first;
  }
  std::reverse(nodes.begin(), nodes.end());
  std::reverse(edges.begin(), edges.end());
  for (NodeId cur = meet.node; cur != target;) {
    auto it = bwd.parent.find(cur);
    VELK_ASSERT(it != bwd.parent.end(), "backward parent chain");
    nodes.push_back(it->second.first);
    edges.push_back(it->second.second);
    cur = it->second.first;
  }

  PathAndRels result;
  for (auto& e : edges) result.second.push_back(rel_value(std::move(e)));
  if (build_path) {
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (i > 0) result.first.push_back(result.second[i - 1]);
      if (nodes[i] == source) {
        result.first.push_back(source_value ? *source_value : RuntimeValue::null());
      } else if (nodes[i] == target) {
        result.first.push_back(target_node ? RuntimeValue::node(*target_node) : RuntimeValue::null());
      } else {
        auto n = VELK_TRY(read_node(snap, nodes[i]));
        result.first.push_back(n ? node_value(std::move(*n)) : RuntimeValue::null());
      }
    }
  }
  return std::optional<PathAndRels>(std::move(result));
}

ExecResult<std::vector<Row>> execute_expand_shortest_grouped(std::vector<Row> rows, const plan::Expand& e,
                                                             const std::vector<std::string>& types, uint32_t min_hops,
                                                             uint32_t max_hops, RelReadMode mode,
                                                             const ExecEnv& env) {
  profile::TimedScope timed("walker::execute_expand_shortest_grouped");
  const Snapshot& snap = env.snapshot;
  const bool shortest = e.shortest == plan::kShortest;
  const bool with_path = e.path_variable.has_value();
  const bool with_rels = e.rel_variable.has_value();
  const auto cap = current_row_cap(env);
  std::vector<Row> out;

  size_t start = 0;
  while (start < rows.size()) {
    VELK_TRY(check_deadline(env));
    if (cap && out.size() > *cap) return std::unexpected(ExecError::row_cap(*cap));
    const RuntimeValue* sv = rows[start].get(e.from);
    // A source an earlier OPTIONAL MATCH left NULL finds no path.
    if (sv && sv->is_null()) {
      if (e.optional) {
        Row copy = rows[start];
        if (with_rels) copy.insert(*e.rel_variable, RuntimeValue::null());
        if (with_path) copy.insert(*e.path_variable, RuntimeValue::null());
        out.push_back(std::move(copy));
      }
      ++start;
      continue;
    }
    const NodeValue* src = sv ? sv->as_node() : nullptr;
    if (!src) return std::unexpected(expand_source_error(e.from));
    const NodeId source = src->id;
    size_t end = start + 1;
    while (end < rows.size()) {
      const RuntimeValue* v = rows[end].get(e.from);
      if (!v || !v->as_node() || v->as_node()->id != source) break;
      ++end;
    }

    std::vector<std::optional<NodeId>> row_targets;
    NodeIdSet targets;
    std::vector<NodeId> target_order;
    for (size_t i = start; i < end; ++i) {
      const RuntimeValue* t = rows[i].get(e.to);
      if (!t || !(t->is_null() || t->as_node())) return std::unexpected(expand_target_error(e.to, t));
      if (t->is_null() || !has_all_labels(*t->as_node(), e.to_labels)) {
        row_targets.emplace_back();
        continue;
      }
      row_targets.emplace_back(t->as_node()->id);
      if (targets.insert(t->as_node()->id).second) target_order.push_back(t->as_node()->id);
    }
    std::vector<RuntimeValue> source_value;
    if (with_path) source_value.push_back(*sv);

    NodeIdMap<std::vector<PathResult>> results;
    if (min_hops == 0 && targets.erase(source)) results[source].push_back(PathResult{source_value, {}});

    if (shortest && min_hops <= 1 && max_hops >= 2 && targets.size() == 1 && !targets.contains(source)) {
      const NodeId target = *targets.begin();
      auto found = VELK_TRY(bidirectional_shortest_path(
          find_bound_node(std::span<const Row>(rows.data() + start, end - start), e.to, target),
          std::optional<RuntimeValue>(*sv), snap, types, source, target, max_hops, with_path, e.direction, mode, env));
      if (found) results[target].push_back(PathResult{std::move(found->first), std::move(found->second)});
      targets.clear();
    }

    // Level search over path prefixes.
    const bool visited_active = min_hops <= 1;
    NodeIdSet visited;
    if (visited_active) visited.insert(source);
    std::set<std::pair<NodeId, uint32_t>> depth_visited;
    const bool depth_active = shortest && min_hops >= 2;
    std::vector<LevelEntry> frontier;
    frontier.push_back(LevelEntry{source_value, {}, {}, source});
    for (uint32_t depth = 1; depth <= max_hops && !targets.empty() && !frontier.empty(); ++depth) {
      VELK_TRY(check_deadline(env));
      if (cap && out.size() + frontier.size() > *cap) return std::unexpected(ExecError::row_cap(*cap));
      uint64_t edge_counter = 0;
      std::vector<LevelEntry> next;
      NodeIdSet first_reach;
      std::vector<NodeId> reached;
      std::vector<std::vector<EdgeRecord>> fetched;
      for (const auto& entry : frontier) {
        VELK_TRY(check_deadline(env));
        fetched.push_back(VELK_TRY(fetch_node_edges(entry.node, types, snap, e.direction, mode)));
      }
      for (size_t i = 0; i < frontier.size(); ++i) {
        const LevelEntry& entry = frontier[i];
        for (auto& edge : fetched[i]) {
          if (++edge_counter % 4096 == 0) {
            VELK_TRY(check_deadline(env));
            if (cap && out.size() + next.size() > *cap) return std::unexpected(ExecError::row_cap(*cap));
          }
          const NodeId f = far_end(edge, entry.node, e.direction);
          EdgeKey key{edge.edge_type, edge.src, edge.dst};
          if (max_hops >= 2 && std::find(entry.keys.begin(), entry.keys.end(), key) != entry.keys.end()) continue;
          if (visited_active) {
            if (visited.contains(f)) continue;
            if (shortest && !first_reach.insert(f).second) continue;
          }
          if (depth_active && !depth_visited.emplace(f, depth).second) continue;
          RuntimeValue rel = rel_value(std::move(edge));
          LevelEntry grown;
          grown.node = f;
          if (with_path) {
            auto n = VELK_TRY(read_node(snap, f));
            grown.elements = entry.elements;
            grown.elements.push_back(rel);
            grown.elements.push_back(n ? node_value(std::move(*n)) : RuntimeValue::null());
          }
          if (with_rels) {
            grown.rels = entry.rels;
            grown.rels.push_back(rel);
          }
          if (max_hops >= 2) {
            grown.keys = entry.keys;
            grown.keys.push_back(std::move(key));
          }
          if (depth >= std::max<uint32_t>(min_hops, 1) && targets.contains(f)) {
            results[f].push_back(PathResult{grown.elements, grown.rels});
            reached.push_back(f);
            if (shortest) targets.erase(f);
          }
          next.push_back(std::move(grown));
        }
      }
      if (!shortest) {
        for (const NodeId& r : reached) targets.erase(r);
      }
      if (visited_active) {
        for (const auto& n : next) visited.insert(n.node);
      }
      frontier = std::move(next);
    }

    for (size_t i = start; i < end; ++i) {
      const auto& target = row_targets[i - start];
      auto it = target ? results.find(*target) : results.end();
      if (it != results.end() && !it->second.empty()) {
        for (const auto& r : it->second) {
          Row copy = rows[i];
          if (with_rels) copy.insert(*e.rel_variable, RuntimeValue::list(r.rels));
          if (with_path) copy.insert(*e.path_variable, RuntimeValue::path(r.elements));
          out.push_back(std::move(copy));
        }
      } else if (e.optional) {
        Row copy = rows[i];
        if (with_rels) copy.insert(*e.rel_variable, RuntimeValue::null());
        if (with_path) copy.insert(*e.path_variable, RuntimeValue::null());
        out.push_back(std::move(copy));
      }
    }
    start = end;
  }
  return out;
}

}  // namespace velk::exec::walker
