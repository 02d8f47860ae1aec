#include "query/exec/walker/walker_expand.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/profile.h"
#include "query/exec/walker/walker_graph_values.h"
#include "query/exec/walker/walker_limits.h"

namespace velk::exec::walker {

namespace {

struct PartialPath {
  std::vector<RuntimeValue> elements;  // only with a path variable
  std::vector<EdgeKey> keys;           // only when max_hops >= 2 or with a rel_key
  std::vector<RuntimeValue> rels;      // only for a variable-length rel variable
  NodeId node;
  Row row;
};

// A frontier as the budget counts it: one sampled path for all.
uint64_t frontier_bytes(const std::vector<PartialPath>& paths) {
  if (paths.empty()) return paths.capacity() * sizeof(PartialPath);
  const PartialPath& p = paths.back();
  uint64_t one = row_bytes(p.row) + p.keys.capacity() * sizeof(EdgeKey) +
                 (p.elements.capacity() + p.rels.capacity()) * sizeof(RuntimeValue);
  for (const auto& v : p.elements) one += value_bytes(v);
  return paths.capacity() * sizeof(PartialPath) + saturating_mul(one, paths.size());
}

struct DepthPair {
  NodeId id;
  uint32_t depth;
  bool operator==(const DepthPair&) const = default;
};
struct DepthPairHash {
  NodeIdHash h;
  std::size_t operator()(const DepthPair& p) const { return h(p.id) ^ (std::size_t{p.depth} * 0x9E3779B97F4A7C15ull); }
};

bool has_all_labels(const std::vector<std::string>& have, const std::vector<std::string>& want) {
  for (const auto& l : want) {
    if (std::find(have.begin(), have.end(), l) == have.end()) return false;
  }
  return true;
}

bool stored_has_all(const StoredNode& n, const std::vector<std::string>& want) {
  for (const auto& l : want) {
    if (!n.has_label(l)) return false;
  }
  return true;
}

RuntimeValue labels_only_node(const NodeId& id, const std::vector<std::string>& labels) {
  std::set<std::string> unique(labels.begin(), labels.end());
  NodeValue v;
  v.id = id;
  v.labels.assign(unique.begin(), unique.end());
  v.by_id = true;
  return RuntimeValue::node(std::move(v));
}

RuntimeValue id_only_node(const NodeId& id) {
  NodeValue v;
  v.id = id;
  v.by_id = true;
  return RuntimeValue::node(std::move(v));
}

template <class T>
ExecResult<T> storage(StorageResult<T> r) {
  if (!r) return std::unexpected(ExecError(std::move(r).error()));
  return std::move(*r);
}

}  // namespace

RuntimeValue recorded_keys_value(const std::vector<EdgeKey>& keys, bool as_list) {
  auto one = [](const EdgeKey& k) { return RuntimeValue::rel(RelValue{k.type, k.src, k.dst, {}}); };
  if (!as_list) return one(keys.back());
  std::vector<RuntimeValue> items;
  items.reserve(keys.size());
  for (const auto& k : keys) items.push_back(one(k));
  return RuntimeValue::list(std::move(items));
}

void append_recorded_keys(const RuntimeValue& recorded, std::vector<EdgeKey>& out) {
  auto add = [&](const RuntimeValue& v) {
    if (const RelValue* r = v.as_rel()) out.push_back(EdgeKey{r->edge_type, r->src, r->dst});
  };
  if (const auto* items = recorded.as_list()) {
    for (const auto& item : *items) add(item);
  } else {
    add(recorded);
  }
}

ExecError expand_source_error(const std::string& var) {
  return ExecError::runtime(fmt::format("Expand source `{}` is not a Node", var));
}

ExecError expand_target_error(const std::string& var, const RuntimeValue* value) {
  std::string shown;
  fmt_debug_optional(shown, value);
  return ExecError::runtime(fmt::format("Expand back-reference target `{}` is not a Node (got {})", var, shown));
}

bool far_end_labels_only(bool far_read, size_t to_label_count, bool has_path,
                         const std::optional<VarLengthBounds>& range, bool to_bound) {
  if (to_bound || has_path || to_label_count == 0 || far_read) return false;
  return !range || range->max == 1;
}

std::pair<uint32_t, uint32_t> hop_bounds(const std::optional<VarLengthBounds>& range) {
  if (!range) return {1, 1};
  return {range->min, range->max == ast::kUnboundedHops ? kDefaultMaxHops : range->max};
}

ExecResult<bool> node_has_labels(const NodeValue& node, const std::vector<std::string>& want, const Snapshot& snap) {
  if (has_all_labels(node.labels, want)) return true;
  if (!node.by_id) return false;
  auto stored = VELK_TRY(storage(snap.lookup_node_labels(node.id)));
  return stored && stored_has_all(*stored, want);
}

ExecResult<ExpandSpec> prepare_expand(const plan::Expand& node, const ExecEnv& env) {
  ExpandSpec spec;
  spec.node = &node;
  if (node.var_length) {
    const auto& v = *node.var_length;
    spec.range = VELK_TRY(resolve_var_length_range(v.min_param, v.min, v.max_param, v.max, env.params));
  }
  // A far end only counted or tested for null is read as one never named
  // (whole under the plain road).
  const bool far_read = env.context.referenced_variables_on.contains(node.to) &&
                        (env.snapshot.reader_cache_limits().simple_expand ||
                         !env.context.identity_only_variables.contains(node.to));
  spec.far_by_labels =
      far_end_labels_only(far_read, node.to_labels.size(), node.path_variable.has_value(), spec.range, node.to_bound);
  spec.mode = rel_read_mode(env.context, node.rel_variable, node.path_variable.has_value());
  // Writes may read a node's labels without naming the variable in an
  // expression, so they get whole nodes.
  spec.far_by_id = !spec.far_by_labels && !node.to_bound && !node.path_variable && !env.context.write_operator_flag &&
                   !far_read && !env.context.result_node_variables.contains(node.to);
  return spec;
}

ExecResult<std::vector<std::string>> expand_type_list(const plan::Expand& node, const Snapshot& snap) {
  if (node.edge_types) return *node.edge_types;
  return storage(snap.edge_type_names());
}

ExecResult<std::vector<Row>> execute_expand(std::vector<Row> rows, const ExpandSpec& spec, const ExecEnv& env) {
  profile::TimedScope timed("walker::execute_expand");
  const plan::Expand& e = *spec.node;
  const Snapshot& snap = env.snapshot;
  const auto types = VELK_TRY(expand_type_list(e, snap));
  const auto [min_hops, max_hops] = hop_bounds(spec.range);
  const bool var_length = spec.range.has_value();
  const bool dedup = spec.distinct_targets && e.shortest == plan::kNotShortest && !e.to_bound && !e.path_variable &&
                     !e.optional && (!spec.range || min_hops < 2);
  const bool shortest = e.shortest == plan::kShortest;
  const bool any_shortest = e.shortest != plan::kNotShortest;
  // Any rows will do under a row limit, so the walk of one source can stop
  // at the limit; shortest and distinct walks must see a whole depth first.
  const bool stop_at_limit = spec.row_limit && !any_shortest && !dedup;
  bool limit_reached = false;

  if (any_shortest && e.to_bound && !spec.row_limit) {
    return execute_expand_shortest_grouped(std::move(rows), e, types, min_hops, max_hops, spec.mode, env);
  }

  std::vector<Row> out;
  HeldRows held(env);
  NodeIdSet zero_seen;
  // Far ends carried by id: whether each is a live node, or its labels.
  NodeIdMap<bool> live;
  NodeIdMap<std::optional<StoredNode>> labelled;
  // Read in one batch per step, unless the walk may stop at its first
  // match: then each is read as it is met.
  const bool batch_by_id = spec.far_by_id && !spec.row_limit && !any_shortest;
  const auto cap = current_row_cap(env);
  auto over_cap = [&](uint64_t n) -> ExecResult<void> {
    if (cap && n > *cap) return std::unexpected(ExecError::row_cap(*cap));
    return {};
  };

  auto null_row = [&](const Row& row) {
    Row r = row;
    if (e.rel_variable) r.insert(*e.rel_variable, RuntimeValue::null());
    if (!e.to_bound) r.insert(e.to, RuntimeValue::null());
    if (e.path_variable) r.insert(*e.path_variable, RuntimeValue::null());
    if (e.rel_key) r.insert(*e.rel_key, RuntimeValue::null());
    return r;
  };
  // Edge keys are kept along a walk to keep a path from reusing one, and to
  // record the step's relationships for the later steps of the MATCH.
  const bool keep_keys = max_hops >= 2 || e.rel_key.has_value();
  std::vector<EdgeKey> earlier;

  for (Row& row : rows) {
    VELK_TRY(check_deadline(env));
    VELK_TRY(over_cap(out.size()));
    if (spec.row_limit && out.size() >= *spec.row_limit) break;

    const RuntimeValue* src_value = row.get(e.from);
    // An earlier optional step of the same pattern found nothing: this step
    // finds nothing either.
    if (e.optional && src_value && src_value->is_null()) {
      out.push_back(null_row(row));
      continue;
    }
    // A MATCH from a node an earlier OPTIONAL MATCH left NULL finds nothing.
    if (src_value && src_value->is_null()) continue;
    const NodeValue* source = src_value ? src_value->as_node() : nullptr;
    if (!source) return std::unexpected(expand_source_error(e.from));
    const NodeId source_id = source->id;
    collect_recorded_keys(e.distinct_from, [&](const std::string& name) { return row.get(name); }, earlier);

    bool can_expand = true;
    NodeId target_id;
    if (e.to_bound) {
      const RuntimeValue* t = row.get(e.to);
      if (!t || !(t->is_null() || t->as_node())) return std::unexpected(expand_target_error(e.to, t));
      if (t->is_null()) {
        can_expand = false;
      } else {
        target_id = t->as_node()->id;
        can_expand = VELK_TRY(node_has_labels(*t->as_node(), e.to_labels, snap));
      }
    }

    // A path the row already carries up to this source (the earlier legs of
    // one named path) is extended rather than started afresh.
    std::vector<RuntimeValue> path_start;
    if (e.path_variable) {
      path_start.push_back(*src_value);
      const RuntimeValue* held = row.get(*e.path_variable);
      const auto* prefix = held ? held->as_path() : nullptr;
      if (prefix && !prefix->empty() && prefix->back().as_node() && prefix->back().as_node()->id == source_id) {
        path_start = *prefix;
      }
    }

    std::vector<Row> results;
    if (min_hops == 0) {
      Row zero = row;
      if (!e.to_bound && source->by_id && !spec.far_by_id && !spec.far_by_labels) {
        // The far end is read where the source was not.
        auto n = VELK_TRY(storage(snap.lookup_node_by_id(source_id)));
        zero.insert(e.to, n ? node_value(std::move(*n)) : *src_value);
      } else if (!e.to_bound) {
        zero.insert(e.to, *src_value);
      }
      if (e.rel_variable) zero.insert(*e.rel_variable, RuntimeValue::list({}));
      if (e.rel_key) zero.insert(*e.rel_key, RuntimeValue::list({}));
      // A path bound in every row: the zero-hop path is the source alone.
      if (e.path_variable) zero.insert(*e.path_variable, RuntimeValue::path(path_start));
      bool keep = can_expand && (!e.to_bound || target_id == source_id) &&
                  VELK_TRY(node_has_labels(*source, e.to_labels, snap));
      if (keep && dedup) keep = zero_seen.insert(source_id).second;
      if (keep) results.push_back(std::move(zero));
    }

    const bool zero_hop_enough = stop_at_limit && out.size() + results.size() >= *spec.row_limit;
    if (can_expand && !zero_hop_enough) {
      std::vector<PartialPath> frontier;
      {
        PartialPath start;
        if (e.path_variable) start.elements = std::move(path_start);
        start.node = source_id;
        start.row = row;
        frontier.push_back(std::move(start));
      }
      const bool visited_active = (any_shortest && min_hops < 2) || dedup;
      NodeIdSet visited;
      if (any_shortest && min_hops < 2) visited.insert(source_id);
      const bool depth_active = shortest && min_hops >= 2;
      std::unordered_set<DepthPair, DepthPairHash> depth_visited;

      for (uint32_t depth = 1; depth <= max_hops; ++depth) {
        VELK_TRY(check_deadline(env));
        VELK_TRY(over_cap(out.size() + results.size() + frontier.size()));
        uint64_t edge_counter = 0;
        std::vector<PartialPath> next;
        NodeIdSet first_reach;

        const bool to_target = e.to_bound && max_hops == 1;
        // Far ends carried by id and already read are not read again.
        auto [fetched, far_ids] = VELK_TRY(fetch_frontier_edges(
            frontier, to_target ? &target_id : nullptr, types, snap, e.direction, spec.mode,
            !e.to_bound && (!spec.far_by_id || batch_by_id),
            [&](const NodeId& f) {
              return !spec.far_by_id || !(e.to_labels.empty() ? live.contains(f) : labelled.contains(f));
            }));
        std::optional<LabelAnswer> labels;
        if (spec.far_by_id) {
          if (batch_by_id) VELK_TRY(check_far_ends_by_id(e.to_labels, far_ids, snap, live, labelled));
        } else {
          labels = VELK_TRY(check_endpoint_labels(e.to_labels, far_ids, snap, spec.far_by_labels));
        }

        bool depth_done = false;
        for (size_t i = 0; i < frontier.size() && !depth_done; ++i) {
          const PartialPath& entry = frontier[i];
          for (auto& edge : fetched[i]) {
            if (++edge_counter % 4096 == 0) {
              VELK_TRY(check_deadline(env));
              VELK_TRY(over_cap(out.size() + results.size() + next.size()));
              if (held.active()) {
                VELK_TRY(held.update(batch_bytes(out) + batch_bytes(results) + frontier_bytes(frontier) +
                                     frontier_bytes(next)));
              }
            }
            const NodeId far = far_end(edge, entry.node, e.direction);
            EdgeKey key{edge.edge_type, edge.src, edge.dst};
            // Before the visited marks: a relationship the MATCH already bound
            // is not there for this step at all.
            if (std::find(earlier.begin(), earlier.end(), key) != earlier.end()) continue;
            if (visited_active) {
              if (visited.contains(far)) continue;
              if ((shortest || dedup) && !first_reach.insert(far).second) continue;
            }
            if (max_hops >= 2 && std::find(entry.keys.begin(), entry.keys.end(), key) != entry.keys.end()) continue;
            if (depth_active && !depth_visited.insert(DepthPair{far, depth}).second) continue;

            // Far-end resolution.
            bool passes = true;
            std::optional<RuntimeValue> far_node;
            if (e.to_bound) {
            } else if (spec.far_by_labels) {
              auto it = labels ? labels->find(far) : LabelAnswer::iterator();
              if (!labels || it == labels->end() || !it->second) continue;
            } else if (spec.far_by_id && e.to_labels.empty()) {
              auto [known, fresh] = live.try_emplace(far, false);
              if (fresh) known->second = VELK_TRY(storage(snap.node_is_live(far)));
              if (!known->second) continue;
              far_node = id_only_node(far);
            } else if (spec.far_by_id) {
              auto [known, fresh] = labelled.try_emplace(far);
              if (fresh) known->second = VELK_TRY(storage(snap.lookup_node_labels(far)));
              const std::optional<StoredNode>& n = known->second;
              if (!n) continue;
              passes = stored_has_all(*n, e.to_labels);
              if (!passes && max_hops < 2) continue;
              NodeValue v;
              v.id = far;
              v.labels.assign(n->labels.begin(), n->labels.end());
              v.by_id = true;
              far_node = RuntimeValue::node(std::move(v));
            } else if (!e.to_labels.empty() && max_hops < 2) {
              auto n = VELK_TRY(storage(snap.lookup_node(e.to_labels.front(), far)));
              if (!n || !stored_has_all(*n, e.to_labels)) continue;
              far_node = node_value(std::move(*n));
            } else {
              // An unlabelled far end was read ahead into the node caches.
              auto n = VELK_TRY(
                  storage(e.to_labels.empty() ? snap.lookup_node("", far) : snap.lookup_node_by_id(far)));
              if (!n) continue;
              passes = stored_has_all(*n, e.to_labels);
              far_node = node_value(std::move(*n));
            }

            const bool emit =
                depth >= std::max<uint32_t>(min_hops, 1) && passes && (!e.to_bound || far == target_id);
            // The last depth feeds no further one.
            const bool extend = depth < max_hops;
            if (!emit && !extend) continue;

            // Extension.
            std::optional<RuntimeValue> rel;
            if (e.rel_variable || e.path_variable) rel = rel_value(std::move(edge));
            PartialPath grown;
            grown.node = far;
            grown.row = entry.row;
            if (var_length && e.rel_variable) {
              grown.rels = entry.rels;
              grown.rels.push_back(*rel);
            } else if (e.rel_variable) {
              grown.row.insert(*e.rel_variable, *rel);
            }
            std::optional<RuntimeValue> far_value;
            if (far_node) {
              grown.row.insert(e.to, *far_node);
              far_value = std::move(far_node);
            } else if (spec.far_by_labels && !e.to_bound) {
              far_value = labels_only_node(far, e.to_labels);
              grown.row.insert(e.to, *far_value);
            } else if (e.to_bound) {
              if (far == target_id) {
                far_value = *row.get(e.to);
              } else if (e.path_variable) {
                auto n = VELK_TRY(storage(snap.lookup_node_by_id(far)));
                if (n) far_value = node_value(std::move(*n));
              }
            }
            if (e.path_variable) {
              grown.elements = entry.elements;
              grown.elements.push_back(*rel);
              grown.elements.push_back(far_value ? *far_value : RuntimeValue::null());
            }
            if (keep_keys) {
              grown.keys = entry.keys;
              grown.keys.push_back(std::move(key));
            }
            if (emit) {
              Row result = extend ? grown.row : std::move(grown.row);
              if (var_length && e.rel_variable) {
                result.insert(*e.rel_variable, RuntimeValue::list(extend ? grown.rels : std::move(grown.rels)));
              }
              if (e.path_variable) {
                result.insert(*e.path_variable, RuntimeValue::path(extend ? grown.elements : std::move(grown.elements)));
              }
              if (e.rel_key) result.insert(*e.rel_key, recorded_keys_value(grown.keys, var_length));
              results.push_back(std::move(result));
            }
            if (extend) next.push_back(std::move(grown));
            if (emit && shortest) {
              depth_done = true;
              break;
            }
            if (emit && stop_at_limit && out.size() + results.size() >= *spec.row_limit) {
              limit_reached = true;
              depth_done = true;
              break;
            }
          }
        }
        if (!results.empty() && any_shortest) break;
        if (limit_reached) break;
        if (dedup && spec.row_limit && out.size() + results.size() >= *spec.row_limit) break;
        if (visited_active) {
          for (const auto& p : next) visited.insert(p.node);
        }
        frontier = std::move(next);
        if (frontier.empty()) break;
      }
    }

    if (!results.empty()) {
      for (auto& r : results) out.push_back(std::move(r));
    } else if (e.optional) {
      out.push_back(null_row(row));
    }
    VELK_TRY(held.grown(out));
  }
  return out;
}

}  // namespace velk::exec::walker
