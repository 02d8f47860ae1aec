#include "query/exec/walker/walker_stream.h"

#include <algorithm>
#include <utility>

#include "query/exec/walker/walk_graph.h"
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

}  // namespace

bool streams_rows(const plan::LogicalPlan& plan) {
  if (const auto* e = plan.as<plan::Expand>()) return expansion_streams(*e);
  if (plan.as<plan::CrossProduct>()) return true;
  if (const auto* f = plan.as<plan::Filter>()) return streams_rows(*f->input);
  if (const auto* p = plan.as<plan::Project>()) return !p->distinct && streams_rows(*p->input);
  return false;
}

ExecResult<void> stream_rows(const plan::LogicalPlan& plan, const ExecEnv& env, const Row* outer,
                             const RowSink& sink) {
  VELK_TRY(check_deadline(env));
  if (auto product = filtered_product(plan, env)) {
    Rows chunk;
    VELK_TRY(visit_product(*product, env, outer, [&](const Row& row) -> ExecResult<void> {
      chunk.push_back(row);
      if (chunk.size() < kChunkRows) return {};
      Rows full = std::exchange(chunk, Rows());
      return sink(std::move(full));
    }));
    return chunk.empty() ? ExecResult<void>() : sink(std::move(chunk));
  }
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
  const auto product = filtered_product(*node.input, env);
  if (!product && !streams_rows(*node.input)) return std::optional<Rows>();
  AggregateItems items = aggregate_items(node, env);
  GroupedAggregation groups(std::move(items.keys), std::move(items.aggregates));
  // A product's pairs are grouped as they are made, none of them kept.
  if (product) {
    VELK_TRY(visit_product(*product, env, outer, [&](const Row& row) { return groups.add(row); }));
    return std::optional<Rows>(VELK_TRY(std::move(groups).finish()));
  }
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
    : spec_(spec),
      env_(env),
      then_(then),
      bounds_(hop_bounds(spec.range)),
      seek_(std::make_unique<SeekGraph>(SeekGraph{&env.snapshot})) {
  seek_->probe_each = Snapshot::far_ends_probed();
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

ExpansionCounter::~ExpansionCounter() = default;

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
    if (__builtin_add_overflow(n, rows_made, &n)) return std::unexpected(count_out_of_range());
  }
  return n;
}

DenseSwitch& ExpansionCounter::dense_switch() {
  if (!switch_) switch_ = std::make_unique<DenseSwitch>(env_, types_);
  return *switch_;
}

ExecResult<void> ExpansionCounter::refresh_dense(uint64_t planned) {
  if (dense_) return {};
  if (auto adjacency = VELK_TRY(dense_switch().offer(planned))) return take_dense(std::move(adjacency));
  return {};
}

ExecResult<void> ExpansionCounter::take_dense(std::shared_ptr<const MemtableAdjacency> adjacency) {
  dense_ = std::make_unique<DenseGraph>(env_.snapshot, std::move(adjacency));
  dense_types_ = dense_->resolve(types_);
  dense_counts_.reset(dense_->adjacency->node_count(), UINT64_MAX);
  if (then_) {
    if (then_->types_.empty()) {
      auto types = expand_type_list(*then_->spec_.node, env_.snapshot);
      if (!types) return {};
      then_->types_ = std::move(*types);
    }
    VELK_TRY(then_->refresh_dense(0));
  }
  return {};
}

ExecResult<uint64_t> ExpansionCounter::count_node(const NodeValue& source) {
  if (dense_) {
    if (const auto i = dense_->node_of(source.id)) return count_index(*i);
  }
  if (const uint64_t* kept = per_source_.find(source.id)) return *kept;
  if (types_.empty()) types_ = VELK_TRY(expand_type_list(*spec_.node, env_.snapshot));
  const uint64_t n = VELK_TRY(count_from(source));
  bool fresh = false;
  per_source_.get(source.id, fresh) = n;
  return n;
}

template <class G>
ExecResult<uint64_t> ExpansionCounter::count_reached(G& g, const typename G::Node& far,
                                                     const Taken<typename G::Node>& key) {
  uint64_t n = 0;
  if constexpr (std::is_same_v<G, DenseGraph>) {
    // The step below walks other arrays: it tells this one by id.
    if (!dense_ || dense_->adjacency != g.adjacency) {
      return count_reached(*seek_, g.id(far), Taken<NodeId>{g.id(key.src), g.id(key.dst), key.type});
    }
    n = VELK_TRY(count_index(far));
  } else {
    NodeValue next;
    next.id = far;
    next.by_id = true;
    n = VELK_TRY(count_node(next));
  }
  if (!excluded_key_ || n == 0) return n;
  auto& own = [&]() -> G& {
    if constexpr (std::is_same_v<G, DenseGraph>) {
      return *dense_;
    } else {
      return *seek_;
    }
  }();
  // Once per listing of its type, toward an other end that passes.
  const auto times = static_cast<uint64_t>(std::count(types_.begin(), types_.end(), *key.type));
  const auto* other = retaken_toward(far, key.src, key.dst, spec_.node->direction);
  if (times == 0 || !other || VELK_TRY(far_state(own, *other)) != Far::Passes) return n;
  // The count from `far` holds every relationship it can take back.
  return n >= times ? n - times : n;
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
  Trail<DenseGraph> used;
  const uint64_t walked = VELK_TRY(walk(*dense_, node, 1, used));
  if (__builtin_add_overflow(n, walked, &n)) return std::unexpected(count_out_of_range());
  // The marker of a count not taken yet is out of Cypher's range anyway.
  if (n == UINT64_MAX) return std::unexpected(count_out_of_range());
  dense_counts_[node] = n;
  return n;
}

template <class G>
ExecResult<Far> ExpansionCounter::far_state(G& g, const typename G::Node& node) {
  if constexpr (std::is_same_v<G, DenseGraph>) {
    return g.far_state(node, spec_.node->to_labels);
  } else {
    if (const Far* known = far_.find(node); known && *known != Far::Unknown) return *known;
    const Far state = VELK_TRY(g.far_state(node, spec_.node->to_labels));
    bool fresh = false;
    far_.get(node, fresh) = state;
    return state;
  }
}

ExecResult<std::optional<uint64_t>> ExpansionCounter::count_all_nodes(const plan::NodeScan& scan) {
  const plan::Expand& e = *spec_.node;
  if (!walkable_ || (excluded_key_ && !fed_) || !scan.predicates.empty() || scan.variable != e.from) {
    return std::optional<uint64_t>();
  }
  if (types_.empty()) types_ = VELK_TRY(expand_type_list(e, env_.snapshot));
  if (!dense_) {
    if (auto adjacency = VELK_TRY(dense_switch().offer_for_scan(scan))) VELK_TRY(take_dense(std::move(adjacency)));
  }
  if (!dense_) return std::optional<uint64_t>();
  // Kept here: the graph remembers label lists by address.
  scan_label_.clear();
  if (scan.label) scan_label_.push_back(*scan.label);
  uint64_t n = 0;
  for (uint32_t i = 0; i < dense_->adjacency->node_count(); ++i) {
    if (i % 1024 == 0) VELK_TRY(check_deadline(env_));
    if (VELK_TRY(dense_->far_state(i, scan_label_)) != Far::Passes) continue;
    const uint64_t made = VELK_TRY(count_index(i));
    const uint64_t rows_made = made == 0 && e.optional ? 1 : made;
    if (__builtin_add_overflow(n, rows_made, &n)) return std::unexpected(count_out_of_range());
  }
  return std::optional<uint64_t>(n);
}

ExecResult<uint64_t> ExpansionCounter::count_from(const NodeValue& source) {
  uint64_t n = 0;
  if (bounds_.first == 0 && VELK_TRY(node_has_labels(source, spec_.node->to_labels, env_.snapshot))) {
    n = then_ ? VELK_TRY(then_->count_node(source)) : 1;
  }
  Trail<SeekGraph> used;
  const uint64_t walked = VELK_TRY(walk(*seek_, source.id, 1, used));
  if (__builtin_add_overflow(n, walked, &n)) return std::unexpected(count_out_of_range());
  return n;
}

template <class G>
ExecResult<uint64_t> ExpansionCounter::walk(G& g, const typename G::Node& node, uint32_t depth, Trail<G>& used) {
  using Node = typename G::Node;
  if constexpr (std::is_same_v<G, SeekGraph>) {
    // A walk that reaches many nodes moves to the dense arrays once its
    // reads would have paid for them.
    constexpr uint64_t kSeeksPerRefresh = 64;
    if (!dense_ && g.seeks - announced_ >= kSeeksPerRefresh) {
      const uint64_t fresh = g.seeks - announced_;
      announced_ = g.seeks;
      VELK_TRY(refresh_dense(fresh));
    }
    if (dense_) {
      // The arrays hold every edge of the step's types: a node they lack
      // has none.
      const auto at = dense_->node_of(node);
      if (!at) return 0;
      Trail<DenseGraph> dense_used;
      for (const auto& k : used) {
        const auto src = dense_->node_of(k.src), dst = dense_->node_of(k.dst);
        // A relationship the arrays lack cannot be met again in them.
        if (src && dst) dense_used.push_back(Taken<uint32_t>{*src, *dst, k.type});
      }
      return walk(*dense_, *at, depth, dense_used);
    }
  }
  const auto [min_hops, max_hops] = bounds_;
  if (first_listing_.size() != types_.size()) {
    first_listing_.clear();
    for (const std::string& t : types_) first_listing_.push_back(&*std::find(types_.begin(), types_.end(), t));
  }
  uint64_t n = 0;
  // Inlined into the partner loops: a call per relationship shows in the
  // walk's time.
  auto one = [&](size_t listing, const Node& src, const Node& dst, const Node& far)
                 __attribute__((always_inline)) -> ExecResult<void> {
    if (++edge_counter_ % 4096 == 0) VELK_TRY(check_deadline(env_));
    const Taken<Node> key{src, dst, first_listing_[listing]};
    if (max_hops >= 2) {
      for (const Taken<Node>& t : used) {
        if (t == key) return {};
      }
    }
    const Far state = VELK_TRY(far_state(g, far));
    if (state == Far::Absent || (state == Far::Fails && max_hops < 2)) return {};
    if (depth >= std::max<uint32_t>(min_hops, 1) && state == Far::Passes) {
      const uint64_t made = then_ ? VELK_TRY(then_->count_reached(g, far, key)) : 1;
      if (__builtin_add_overflow(n, made, &n)) {
        return std::unexpected(count_out_of_range());
      }
    }
    if (depth < max_hops) {
      used.push_back(key);
      auto walked = walk(g, far, depth + 1, used);
      used.pop_back();
      const uint64_t deeper = VELK_TRY(std::move(walked));
      if (__builtin_add_overflow(n, deeper, &n)) {
        return std::unexpected(count_out_of_range());
      }
    }
    return {};
  };
  const auto no_prefetch = [](const Node&) {};
  if constexpr (std::is_same_v<G, DenseGraph>) {
    VELK_TRY(for_each_step_edge(g, node, dense_types_, spec_.node->direction, one, no_prefetch));
  } else {
    auto batch = [&](std::span<const NodeId> list) -> ExecResult<void> {
      if (!g.probe_each) far_.reserve(far_.size() + list.size());
      return g.read_far_states(
          list, spec_.node->to_labels,
          [&](const NodeId& p) {
            const Far* known = far_.find(p);
            return !known || *known == Far::Unknown;
          },
          [&](const NodeId& p, Far state) {
            bool fresh = false;
            far_.get(p, fresh) = state;
          });
    };
    VELK_TRY(for_each_step_edge(g, node, SeekGraph::Types(types_), spec_.node->direction, one, batch));
  }
  return n;
}

}  // namespace velk::exec::walker
