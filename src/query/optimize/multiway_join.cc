#include "query/optimize/multiway_join.h"

#include <algorithm>
#include <numeric>

#include "core/result.h"
#include "query/optimize/walk.h"

namespace velk::plan::multiway_join {

namespace {

bool simple_hop(const Expand& e) {
  return !e.var_length && e.edge_types && !e.rel_variable && !e.optional && e.shortest == kNotShortest &&
         !e.path_variable && e.direction != kEither && e.to_labels.size() <= 1;
}

size_t find_root(std::vector<size_t>& parent, size_t i) {
  while (parent[i] != i) i = parent[i] = parent[parent[i]];
  return i;
}

std::optional<MultiwayJoin> try_chain(const Expand& top) {
  std::vector<const Expand*> chain;  // top first
  const LogicalPlan* below = nullptr;
  for (const Expand* e = &top; e;) {
    if (!simple_hop(*e)) return std::nullopt;
    chain.push_back(e);
    below = e->input.get();
    e = below->as<Expand>();
  }
  const auto* scan = below->as<NodeScan>();
  if (!scan || !scan->label) return std::nullopt;

  MultiwayJoin m;
  m.vars.push_back(JoinVar{scan->variable, scan->predicates, scan->label});
  auto index_of = [&](const std::string& v) -> std::optional<size_t> {
    for (size_t i = 0; i < m.vars.size(); ++i) {
      if (m.vars[i].variable == v) return i;
    }
    return std::nullopt;
  };
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Expand& e = **it;
    if (!index_of(e.from)) return std::nullopt;
    auto to = index_of(e.to);
    if (!e.to_labels.empty()) {
      if (!to) {
        m.vars.push_back(JoinVar{e.to, {}, e.to_labels.front()});
      } else if (m.vars[*to].label != e.to_labels.front()) {
        return std::nullopt;
      }
    } else if (!to) {
      return std::nullopt;
    }
  }
  for (const Expand* e : chain) {
    m.edges.push_back(JoinEdge{*e->edge_types, *index_of(e->from), *index_of(e->to), e->direction, {}});
  }
  // Relationship uniqueness moves onto the join's edges; a step that must
  // avoid one outside the chain keeps the plain expansions.
  for (size_t i = 0; i < chain.size(); ++i) {
    for (const auto& name : chain[i]->distinct_from) {
      auto it = std::find_if(chain.begin(), chain.end(), [&](const Expand* x) { return x->rel_key == name; });
      if (it == chain.end()) return std::nullopt;
      m.edges[i].distinct_from.push_back(static_cast<uint64_t>(it - chain.begin()));
    }
  }

  std::vector<size_t> parent(m.vars.size());
  std::iota(parent.begin(), parent.end(), size_t{0});
  bool cycle = false;
  for (const auto& e : m.edges) {
    size_t a = find_root(parent, e.from_idx), b = find_root(parent, e.to_idx);
    if (a == b) {
      cycle = true;
      break;
    }
    parent[a] = b;
  }
  if (!cycle) return std::nullopt;

  std::vector<size_t> degree(m.vars.size(), 0);
  for (const auto& e : m.edges) {
    ++degree[e.from_idx];
    ++degree[e.to_idx];
  }
  std::vector<size_t> ranked;
  for (size_t i = 1; i < m.vars.size(); ++i) ranked.push_back(i);
  std::stable_sort(ranked.begin(), ranked.end(), [&](size_t a, size_t b) {
    if (degree[a] != degree[b]) return degree[a] > degree[b];
    return m.vars[a].variable < m.vars[b].variable;
  });
  auto head = index_of(scan->variable);
  VELK_ASSERT(head.has_value(), "head alias must be in vars");
  std::vector<bool> placed(m.vars.size(), false);
  m.ordering.push_back(*head);
  placed[*head] = true;
  auto adjacent = [&](size_t n) {
    for (const auto& e : m.edges) {
      if ((e.from_idx == n && placed[e.to_idx]) || (e.to_idx == n && placed[e.from_idx])) return true;
    }
    return false;
  };
  while (m.ordering.size() < m.vars.size()) {
    auto next = std::find_if(ranked.begin(), ranked.end(), [&](size_t n) { return !placed[n] && adjacent(n); });
    VELK_ASSERT(next != ranked.end(), "every node joins a placed neighbour");
    placed[*next] = true;
    m.ordering.push_back(*next);
  }
  m.factorize_required = true;
  return m;
}

}  // namespace

LogicalPlan rewrite_multiway_joins(LogicalPlan plan) {
  if (const auto* e = plan.as<Expand>()) {
    if (auto m = try_chain(*e)) return LogicalPlan(std::move(*m));
  }
  optimize::rewrite_children(plan, [](LogicalPlan c) { return rewrite_multiway_joins(std::move(c)); });
  return plan;
}

}  // namespace velk::plan::multiway_join
