#include "query/exec/walker/walker_stream.h"

#include <algorithm>

#include "query/exec/walker/walker_limits.h"
#include "query/exec/walker/walker_ops.h"
#include "storage/memtable/memtable_adjacency.h"

namespace velk::exec::walker {

namespace {

// Input rows expanded at a time.
constexpr size_t kChunkRows = 256;

// Walks that look across input rows (shortest paths, distinct far ends,
// row budgets) see their whole input instead.
bool expansion_streams(const plan::Expand& e) { return e.shortest == plan::kNotShortest; }

// `n` rows a step made from `far` less those taking the relationship (src,
// dst) again: once per listing of its type when the walk from `far` takes it
// toward an other end that `passes`.
template <class Id, class Passes>
ExecResult<uint64_t> without_retaken(uint64_t n, const Id& far, const Id& src, const Id& dst, std::ptrdiff_t listed,
                                     Direction d, Passes&& passes) {
  if (n == 0 || listed <= 0) return n;
  const bool from_src = src == far && d != plan::kIncoming;
  // Both directions take a self-loop once, as outgoing.
  const bool from_dst = dst == far && d != plan::kOutgoing && !(d == plan::kEither && from_src);
  if (!from_src && !from_dst) return n;
  if (!VELK_TRY(passes(from_src ? dst : src))) return n;
  return n - static_cast<uint64_t>(listed);
}

}  // namespace

bool streams_rows(const plan::LogicalPlan& plan) {
  if (const auto* e = plan.as<plan::Expand>()) return expansion_streams(*e);
  if (const auto* f = plan.as<plan::Filter>()) return streams_rows(*f->input);
  if (const auto* p = plan.as<plan::Project>()) return !p->distinct && streams_rows(*p->input);
  return false;
}

ExecResult<void> stream_rows(const plan::LogicalPlan& plan, const ExecEnv& env, const Row* outer,
                             const RowSink& sink) {
  VELK_TRY(check_deadline(env));
  if (const auto* e = plan.as<plan::Expand>(); e && expansion_streams(*e)) {
    const ExpandSpec spec = VELK_TRY(prepare_expand(*e, env));
    return stream_rows(*e->input, env, outer, [&](Rows chunk) -> ExecResult<void> {
      for (size_t at = 0; at < chunk.size(); at += kChunkRows) {
        const size_t end = std::min(chunk.size(), at + kChunkRows);
        Rows part(std::make_move_iterator(chunk.begin() + at), std::make_move_iterator(chunk.begin() + end));
        VELK_TRY(sink(VELK_TRY(execute_expand(std::move(part), spec, env))));
      }
      return {};
    });
  }
  if (const auto* f = plan.as<plan::Filter>(); f && streams_rows(*f->input)) {
    return stream_rows(*f->input, env, outer,
                       [&](Rows chunk) -> ExecResult<void> { return sink(VELK_TRY(filter_rows(std::move(chunk), *f, env))); });
  }
  if (const auto* p = plan.as<plan::Project>(); p && !p->distinct && streams_rows(*p->input)) {
    return stream_rows(*p->input, env, outer, [&](Rows chunk) -> ExecResult<void> {
      return sink(VELK_TRY(project_rows(chunk, p->items, p->replace, env)));
    });
  }
  MemoryScope scope(env);
  return sink(VELK_TRY(execute_plan(plan, env, outer)));
}

ExecResult<std::optional<Rows>> execute_streamed_aggregate(const plan::Aggregate& node, const ExecEnv& env,
                                                           const Row* outer) {
  if (!streams_rows(*node.input)) return std::optional<Rows>();
  AggregateItems items = aggregate_items(node, env);
  GroupedAggregation groups(std::move(items.keys), std::move(items.aggregates));
  VELK_TRY(stream_rows(*node.input, env, outer, [&](Rows chunk) -> ExecResult<void> {
    for (const Row& row : chunk) VELK_TRY(groups.add(row));
    return {};
  }));
  return std::optional<Rows>(VELK_TRY(std::move(groups).finish()));
}

bool feeds_count(const plan::Expand& inner, const plan::Expand& outer) {
  auto plain = [](const plan::Expand& e) {
    return !e.optional && !e.to_bound && !e.path_variable && e.shortest == plan::kNotShortest;
  };
  return plain(inner) && plain(outer) && outer.from == inner.to;
}

ExpansionCounter::ExpansionCounter(const ExpandSpec& spec, const ExecEnv& env, ExpansionCounter* then)
    : spec_(spec), env_(env), then_(then), bounds_(hop_bounds(spec.range)) {
  const plan::Expand& e = *spec.node;
  // Nothing reads the rows counted here, so only the walk itself matters;
  // bound far ends, budgets and the row cap take the rows' road.
  // A step that must avoid the relationships earlier steps of its MATCH
  // bound needs those rows.
  // The last step of a chain may exclude the one relationship of a
  // single-hop step below it: counting subtracts the rows that would take it
  // again.
  const bool single = bounds_ == std::pair<uint32_t, uint32_t>{1, 1};
  if (e.distinct_from.size() == 1 && single && !then) excluded_key_ = e.distinct_from.front();
  walkable_ = !e.to_bound && e.shortest == plan::kNotShortest && !spec.distinct_targets && !spec.row_limit &&
              (e.distinct_from.empty() || excluded_key_) && !current_row_cap(env) && (!then || then->walkable());
  if (then && then->excluded_key_) {
    walkable_ = walkable_ && single && e.rel_key == then->excluded_key_;
    if (walkable_) then->fed_ = true;
  }
}

ExecResult<uint64_t> ExpansionCounter::count(Rows rows) {
  const plan::Expand& e = *spec_.node;
  // Rows counted as they come carry the relationship to exclude themselves.
  if (!walkable_ || (excluded_key_ && !fed_)) {
    return static_cast<uint64_t>(VELK_TRY(execute_expand(std::move(rows), spec_, env_)).size());
  }
  if (types_.empty()) types_ = VELK_TRY(expand_type_list(*spec_.node, env_.snapshot));
  VELK_TRY(refresh_dense(rows.size()));
  uint64_t n = 0;
  for (const Row& row : rows) {
    VELK_TRY(check_deadline(env_));
    const RuntimeValue* src = row.get(e.from);
    if (e.optional && src && src->is_null()) {
      ++n;
      continue;
    }
    // A MATCH from a node an earlier OPTIONAL MATCH left NULL finds nothing.
    if (src && src->is_null()) continue;
    const NodeValue* source = src ? src->as_node() : nullptr;
    if (!source) return std::unexpected(expand_source_error(e.from));
    const uint64_t made = VELK_TRY(count_node(*source));
    // An optional step that finds nothing still makes its row.
    const uint64_t rows_made = made == 0 && e.optional ? 1 : made;
    if (__builtin_add_overflow(n, rows_made, &n)) return std::unexpected(ExecError::runtime("row count exceeds Cypher INTEGER range"));
  }
  return n;
}

ExecResult<void> ExpansionCounter::refresh_dense(uint64_t planned) {
  if (dense_) return {};
  const Snapshot& snap = env_.snapshot;
  if (!dense_possible_) {
    bool possible = snap.nodes_only_in_memtable();
    for (const auto& t : types_) possible = possible && snap.edges_only_in_memtable(t);
    dense_possible_ = possible;
  }
  // Tables in play: their merged adjacency, on the same terms.
  if (*dense_possible_) {
    dense_ = snap.memtable_adjacency(planned);
  } else {
    dense_ = VELK_TRY(from_storage(snap.table_adjacency(planned, env_.limits))).get();
  }
  if (dense_) {
    want_ids_.emplace();
    for (const auto& l : spec_.node->to_labels) {
      const auto id = snap.label_dict().get(l);
      if (!id) {
        want_ids_.reset();
        break;
      }
      want_ids_->push_back(*id);
    }
    dense_types_.clear();
    for (const auto& t : types_) dense_types_.push_back(dense_->find_type(t).value_or(MemtableAdjacency::kNone));
    dense_counts_.reset(dense_->node_count(), UINT64_MAX);
    dense_far_.reset(dense_->node_count(), Far::Unknown);
  }
  if (then_) {
    if (then_->types_.empty()) {
      auto types = expand_type_list(*then_->spec_.node, snap);
      if (!types) return {};
      then_->types_ = std::move(*types);
    }
    VELK_TRY(then_->refresh_dense(0));
  }
  return {};
}

ExecResult<uint64_t> ExpansionCounter::count_node(const NodeValue& source) {
  if (dense_) {
    if (const uint32_t i = dense_->find(source.id); i != MemtableAdjacency::kNone) return count_index(i);
  }
  if (auto it = per_source_.find(source.id); it != per_source_.end()) return it->second;
  if (types_.empty()) types_ = VELK_TRY(expand_type_list(*spec_.node, env_.snapshot));
  const uint64_t n = VELK_TRY(count_from(source));
  per_source_.emplace(source.id, n);
  return n;
}

ExecResult<uint64_t> ExpansionCounter::count_reached(const NodeId& far, const EdgeKey& key) {
  NodeValue next;
  next.id = far;
  next.by_id = true;
  const uint64_t n = VELK_TRY(count_node(next));
  if (!excluded_key_) return n;
  return without_retaken(n, far, key.src, key.dst, std::count(types_.begin(), types_.end(), key.type),
                         spec_.node->direction, [&](const NodeId& id) -> ExecResult<bool> {
                           return VELK_TRY(far_state(id)) == Far::Passes;
                         });
}

ExecResult<uint64_t> ExpansionCounter::count_reached_index(uint32_t far, const DenseKey& key) {
  const uint64_t n = VELK_TRY(count_index(far));
  if (!excluded_key_) return n;
  return without_retaken(n, far, key.src, key.dst, std::count(dense_types_.begin(), dense_types_.end(), key.type),
                         spec_.node->direction, [&](uint32_t node) -> ExecResult<bool> {
                           return VELK_TRY(dense_far_state(node)) == Far::Passes;
                         });
}

ExecResult<uint64_t> ExpansionCounter::count_index(uint32_t node) {
  if (dense_counts_[node] != UINT64_MAX) return dense_counts_[node];
  uint64_t n = 0;
  if (bounds_.first == 0) {
    NodeValue source;
    source.id = dense_->id(node);
    source.by_id = true;
    if (VELK_TRY(node_has_labels(source, spec_.node->to_labels, env_.snapshot))) {
      n = then_ ? VELK_TRY(then_->count_node(source)) : 1;
    }
  }
  std::vector<DenseKey> used;
  const uint64_t walked = VELK_TRY(walk_dense(node, 1, used));
  if (__builtin_add_overflow(n, walked, &n)) return std::unexpected(ExecError::runtime("row count exceeds Cypher INTEGER range"));
  // The marker of a count not taken yet is out of Cypher's range anyway.
  if (n == UINT64_MAX) return std::unexpected(ExecError::runtime("row count exceeds Cypher INTEGER range"));
  dense_counts_[node] = n;
  return n;
}

// The memtable holds every node here: its entry alone decides, read for
// its labels only when the pattern names some.
ExecResult<ExpansionCounter::Far> ExpansionCounter::dense_far_state(uint32_t node) {
  if (spec_.node->to_labels.empty()) return dense_->node_upserted(node) ? Far::Passes : Far::Absent;
  Far& state = dense_far_[node];
  if (state != Far::Unknown) return state;
  if (!dense_->node_upserted(node)) return state = Far::Absent;
  if (!want_ids_) return state = Far::Fails;
  const auto labels = dense_labels(node);
  // A record the peek cannot read takes the snapshot's road, for its error.
  if (!labels) return state = VELK_TRY(far_state(dense_->id(node)));
  state = Far::Passes;
  for (uint32_t want : *want_ids_) {
    if (std::find(labels->begin(), labels->end(), want) == labels->end()) state = Far::Fails;
  }
  return state;
}

std::optional<std::span<const uint32_t>> ExpansionCounter::dense_labels(uint32_t node) {
  if (auto carried = dense_->labels(node)) return carried;
  peeked_ = NodeWriteRecord::peek_labels(*dense_->node_entry(node)->payload);
  if (!peeked_) return std::nullopt;
  return std::span<const uint32_t>(*peeked_);
}

ExecResult<std::optional<uint64_t>> ExpansionCounter::count_all_nodes(const plan::NodeScan& scan) {
  const plan::Expand& e = *spec_.node;
  if (!walkable_ || (excluded_key_ && !fed_) || !scan.predicates.empty() || scan.variable != e.from) {
    return std::optional<uint64_t>();
  }
  const Snapshot& snap = env_.snapshot;
  if (types_.empty()) types_ = VELK_TRY(expand_type_list(e, snap));
  // Every node of the scan is a start: the build pays for itself when they
  // are many.
  const uint64_t starts =
      scan.label ? VELK_TRY(from_storage(snap.count_nodes(*scan.label, env_.limits))) : uint64_t{1} << 40;
  VELK_TRY(refresh_dense(starts));
  if (!dense_) return std::optional<uint64_t>();
  std::optional<uint32_t> label_id;
  if (scan.label) {
    label_id = snap.label_dict().get(*scan.label);
    if (!label_id) return std::optional<uint64_t>(0);
  }
  uint64_t n = 0;
  for (uint32_t i = 0; i < dense_->node_count(); ++i) {
    if (!dense_->node_upserted(i)) continue;
    if (i % 1024 == 0) VELK_TRY(check_deadline(env_));
    if (label_id) {
      const auto labels = dense_labels(i);
      // A record the peek cannot read is left to the scan, for its error.
      if (!labels) return std::optional<uint64_t>();
      if (std::find(labels->begin(), labels->end(), *label_id) == labels->end()) continue;
    }
    const uint64_t made = VELK_TRY(count_index(i));
    const uint64_t rows_made = made == 0 && e.optional ? 1 : made;
    if (__builtin_add_overflow(n, rows_made, &n)) return std::unexpected(ExecError::runtime("row count exceeds Cypher INTEGER range"));
  }
  return std::optional<uint64_t>(n);
}

// walk() over the dense adjacency: the same trails, by index.
ExecResult<uint64_t> ExpansionCounter::walk_dense(uint32_t node, uint32_t depth, std::vector<DenseKey>& used) {
  const auto [min_hops, max_hops] = bounds_;
  const Direction direction = spec_.node->direction;
  uint64_t n = 0;
  for (size_t listing = 0; listing < dense_types_.size(); ++listing) {
    const uint32_t type = dense_types_[listing];
    if (type == MemtableAdjacency::kNone) continue;
    for (const bool outgoing : {true, false}) {
      if (outgoing ? direction == plan::kIncoming : direction == plan::kOutgoing) continue;
      for (const auto& p : dense_->partners(type, node, outgoing)) {
        if (!p.live) continue;
        // Both directions: a self-loop was already taken as outgoing.
        if (!outgoing && direction == plan::kEither && p.node == node) continue;
        if (++edge_counter_ % 4096 == 0) VELK_TRY(check_deadline(env_));
        const DenseKey key{type, outgoing ? node : p.node, outgoing ? p.node : node};
        if (max_hops >= 2 && std::find(used.begin(), used.end(), key) != used.end()) continue;
        const Far state = VELK_TRY(dense_far_state(p.node));
        if (state == Far::Absent || (state == Far::Fails && max_hops < 2)) continue;
        if (depth >= std::max<uint32_t>(min_hops, 1) && state == Far::Passes) {
          uint64_t made = 1;
          if (then_) {
            if (then_->dense_ == dense_) {
              made = VELK_TRY(then_->count_reached_index(p.node, key));
            } else {
              const EdgeKey by_id{types_[listing], dense_->id(key.src), dense_->id(key.dst)};
              made = VELK_TRY(then_->count_reached(dense_->id(p.node), by_id));
            }
          }
          if (__builtin_add_overflow(n, made, &n)) {
            return std::unexpected(ExecError::runtime("row count exceeds Cypher INTEGER range"));
          }
        }
        if (depth < max_hops) {
          used.push_back(key);
          const uint64_t deeper = VELK_TRY(walk_dense(p.node, depth + 1, used));
          used.pop_back();
          if (__builtin_add_overflow(n, deeper, &n)) {
            return std::unexpected(ExecError::runtime("row count exceeds Cypher INTEGER range"));
          }
        }
      }
    }
  }
  return n;
}

ExecResult<uint64_t> ExpansionCounter::count_from(const NodeValue& source) {
  uint64_t n = 0;
  if (bounds_.first == 0 && VELK_TRY(node_has_labels(source, spec_.node->to_labels, env_.snapshot))) {
    n = then_ ? VELK_TRY(then_->count_node(source)) : 1;
  }
  std::vector<EdgeKey> used;
  const uint64_t walked = VELK_TRY(walk(source.id, 1, used));
  if (__builtin_add_overflow(n, walked, &n)) return std::unexpected(ExecError::runtime("row count exceeds Cypher INTEGER range"));
  return n;
}

ExecResult<ExpansionCounter::Far> ExpansionCounter::far_state(const NodeId& id) {
  if (auto it = far_.find(id); it != far_.end()) return it->second;
  const auto& want = spec_.node->to_labels;
  Far state;
  if (want.empty()) {
    state = VELK_TRY(from_storage(env_.snapshot.node_is_live(id))) ? Far::Passes : Far::Absent;
  } else {
    auto n = VELK_TRY(from_storage(env_.snapshot.lookup_node_labels(id)));
    const bool all = n && std::all_of(want.begin(), want.end(), [&](const std::string& l) { return n->has_label(l); });
    state = !n ? Far::Absent : all ? Far::Passes : Far::Fails;
  }
  far_.emplace(id, state);
  return state;
}

// Every relationship trail from the node within the hop range, as the
// expansion would emit them: no relationship twice on one trail.
ExecResult<uint64_t> ExpansionCounter::walk(const NodeId& node, uint32_t depth, std::vector<EdgeKey>& used) {
  // A walk that reaches many nodes moves to the dense arrays once its
  // seeks would have paid for them.
  constexpr uint64_t kSeeksPerRefresh = 64;
  if (!dense_ && ++walk_seeks_ % kSeeksPerRefresh == 0) VELK_TRY(refresh_dense(kSeeksPerRefresh));
  if (dense_) {
    const uint32_t at = dense_->find(node);
    // The arrays hold every edge of the step's types: a node they lack has
    // none.
    if (at == MemtableAdjacency::kNone) return 0;
    std::vector<DenseKey> dense_used;
    for (const EdgeKey& k : used) {
      const auto type = dense_->find_type(k.type);
      const uint32_t src = dense_->find(k.src), dst = dense_->find(k.dst);
      // A relationship the arrays lack cannot be met again in them.
      if (type && src != MemtableAdjacency::kNone && dst != MemtableAdjacency::kNone) {
        dense_used.push_back(DenseKey{*type, src, dst});
      }
    }
    return walk_dense(at, depth, dense_used);
  }
  const auto [min_hops, max_hops] = bounds_;
  const plan::Expand& e = *spec_.node;
  const auto edges = VELK_TRY(fetch_node_edges(node, types_, env_.snapshot, e.direction, RelReadMode::Endpoints));
  uint64_t n = 0;
  for (const auto& edge : edges) {
    if (++edge_counter_ % 4096 == 0) VELK_TRY(check_deadline(env_));
    const NodeId& far = far_end(edge, node, e.direction);
    EdgeKey key{edge.edge_type, edge.src, edge.dst};
    if (max_hops >= 2 && std::find(used.begin(), used.end(), key) != used.end()) continue;
    const Far state = VELK_TRY(far_state(far));
    if (state == Far::Absent || (state == Far::Fails && max_hops < 2)) continue;
    if (depth >= std::max<uint32_t>(min_hops, 1) && state == Far::Passes) {
      uint64_t made = 1;
      if (then_) made = VELK_TRY(then_->count_reached(far, key));
      if (__builtin_add_overflow(n, made, &n)) {
        return std::unexpected(ExecError::runtime("row count exceeds Cypher INTEGER range"));
      }
    }
    if (depth < max_hops) {
      used.push_back(key);
      const uint64_t deeper = VELK_TRY(walk(far, depth + 1, used));
      used.pop_back();
      if (__builtin_add_overflow(n, deeper, &n)) {
        return std::unexpected(ExecError::runtime("row count exceeds Cypher INTEGER range"));
      }
    }
  }
  return n;
}

}  // namespace velk::exec::walker
