#include "query/exec/walker/chain_count.h"

#include <algorithm>

#include "query/exec/walker/walk_graph.h"
#include "query/exec/walker/walker_limits.h"

namespace velk::exec::walker {

namespace {

// Relationship-uniqueness names tracked as bits of one word.
constexpr size_t kMaxNames = 64;

// A scan whose starts are at least an eighth of the nodes keeps the counts
// of every node at once.
constexpr uint64_t kNodesPerStart = 8;

// What one step knows of a node it reached: whether it passes as the step's
// far end, and the rows the steps above make from it with no relationship
// in play that they must avoid. Packed in one word, so that a walk's random
// reads of these stay within as few cache lines as can be.
class NodeInfo {
 public:
  Far far() const { return static_cast<Far>(bits_ & 3); }
  void set_far(Far f) { bits_ = (bits_ & ~uint64_t{3}) | static_cast<uint64_t>(f); }
  bool counted() const { return bits_ & 4; }
  uint64_t made() const { return bits_ >> 3; }
  // A count too large for the word is not kept: it is walked again.
  void keep(uint64_t made) {
    if (made >> 61) return;
    bits_ = (made << 3) | 4 | (bits_ & 3);
  }

 private:
  uint64_t bits_ = 0;
};

// One step as the walk needs it.
struct StepSpec {
  const plan::Expand* node = nullptr;
  std::vector<std::string> types;
  // Names of relationships this step may not bind, and those any step from
  // here up may not bind.
  uint64_t avoids = 0;
  uint64_t avoids_from_here = 0;
  // The name this step's own relationship is recorded as, when a later step
  // avoids it.
  std::optional<uint32_t> records;
};

struct Chain {
  std::vector<StepSpec> steps;  // bottom (first walked) to top
  std::vector<std::string> names;
  // Rows the steps from `j` up make from a NULL source: only optional steps
  // carry it on, as one row of NULLs.
  std::vector<uint64_t> null_rows;
};

bool countable(const plan::Expand& e, const ExpandSpec& spec) {
  return !spec.range && !e.path_variable && e.shortest == plan::kNotShortest && !e.to_bound &&
         !spec.distinct_targets && !spec.row_limit;
}

// The walk over one graph, with its counts kept per node and step.
template <class G>
class Counting {
 public:
  using Node = typename G::Node;

  Counting(const Chain& chain, const ExecEnv& env, G graph)
      : chain_(chain), env_(env), graph_(std::move(graph)), sources_(graph_.template table<NodeInfo>()) {
    for (size_t j = 0; j < chain.steps.size(); ++j) {
      far_.push_back(graph_.template table<NodeInfo>());
      types_.push_back(graph_.resolve(chain.steps[j].types));
    }
  }

  G& graph() { return graph_; }

  // The rows from `source`, with the relationships the row's earlier steps
  // bound, each under its name.
  ExecResult<uint64_t> count(const NodeId& source, std::span<const std::pair<uint32_t, EdgeKey>> row_keys) {
    bound_.clear();
    for (const auto& [name, key] : row_keys) {
      const auto src = graph_.node_of(key.src), dst = graph_.node_of(key.dst);
      // A relationship this graph does not hold is never walked here.
      if (src && dst) bound_.push_back(Bound{name, key.type, *src, *dst});
    }
    const auto x = graph_.node_of(source);
    // A node with no entry anywhere makes what no relationship makes.
    auto n = x ? rows_from(0, *x, nullptr) : ExecResult<uint64_t>(made_nothing(0));
    bound_.clear();
    return n;
  }

  // Keeps the counts of every step above the bottom one for every node
  // that passes below it, top step first and nodes in index order: each
  // node's edges are then read in storage order, and a walk finds the
  // counts above it kept already. Worth it when most nodes are walked from.
  ExecResult<void> keep_all(uint32_t node_count) {
    for (size_t j = chain_.steps.size(); j-- > 1;) {
      for (uint32_t x = 0; x < node_count; ++x) {
        if (x % 4096 == 0) VELK_TRY(check_deadline(env_));
        const NodeInfo* info = VELK_TRY(far_info(j - 1, x));
        if (info->far() == Far::Passes && !info->counted()) VELK_TRY(kept(j, x, info));
      }
    }
    return {};
  }

  // The rows from a node of the graph with no relationship bound before.
  ExecResult<uint64_t> count_node(const Node& source) {
    bound_.clear();
    return rows_from(0, source, nullptr);
  }

 private:
  // A relationship bound on the way, under the uniqueness name it is
  // recorded as.
  struct Bound {
    uint32_t name = 0;
    std::string_view type;
    Node src;
    Node dst;
  };

  uint64_t made_nothing(size_t j) const {
    return chain_.steps[j].node->optional ? chain_.null_rows[j + 1] : 0;
  }

  // The step's entry for far end `n`, its state read on first sight. The
  // pointer lasts until the step's table grows.
  ExecResult<NodeInfo*> far_info(size_t j, const Node& n) {
    bool fresh = false;
    NodeInfo* info = &far_[j].get(n, fresh);
    if (info->far() == Far::Unknown) info->set_far(VELK_TRY(graph_.far_state(n, chain_.steps[j].node->to_labels)));
    return info;
  }

  static uint64_t times_listed(const StepSpec& step, std::string_view type) {
    return static_cast<uint64_t>(std::count(step.types.begin(), step.types.end(), type));
  }

  bool in_play(uint64_t names_mask) const {
    return std::any_of(bound_.begin(), bound_.end(), [&](const Bound& b) { return names_mask >> b.name & 1; });
  }

  // The rows steps j.. make from node `x`, an optional step with no match
  // giving its one row of NULLs. `known` is x's entry in the table of the
  // step below, when the caller holds it.
  ExecResult<uint64_t> rows_from(size_t j, const Node& x, const NodeInfo* known) {
    const uint64_t made = VELK_TRY(made_from(j, x, known));
    return made == 0 ? made_nothing(j) : made;
  }

  ExecResult<uint64_t> made_from(size_t j, const Node& x, const NodeInfo* known) {
    const StepSpec& step = chain_.steps[j];
    if (!in_play(step.avoids_from_here)) return kept(j, x, known);
    if (j + 1 < chain_.steps.size()) return walk(j, x);
    // The last step: what it makes with nothing to avoid, less each
    // relationship in play that it would walk to a passing far end.
    uint64_t n = VELK_TRY(kept(j, x, known));
    const Direction dir = step.node->direction;
    for (size_t i = 0; i < bound_.size(); ++i) {
      const Bound& b = bound_[i];
      if (!(step.avoids >> b.name & 1)) continue;
      bool repeated = false;
      for (size_t k = 0; k < i && !repeated; ++k) {
        const Bound& o = bound_[k];
        repeated = (step.avoids >> o.name & 1) && o.type == b.type && o.src == b.src && o.dst == b.dst;
      }
      if (repeated) continue;
      const Node* far = retaken_toward(x, b.src, b.dst, dir);
      if (!far) continue;
      const auto times = times_listed(step, b.type);
      if (times == 0 || VELK_TRY(far_info(j, *far))->far() != Far::Passes) continue;
      // A relationship bound below that this read did not count: walk.
      if (n < times) return walk(j, x);
      n -= times;
    }
    return n;
  }

  // The count from `x` with nothing in play, walked once per node.
  ExecResult<uint64_t> kept(size_t j, const Node& x, const NodeInfo* known) {
    auto& table = j == 0 ? sources_ : far_[j - 1];
    if (const NodeInfo* info = known ? known : table.find(x); info && info->counted()) return info->made();
    // Walked without the relationships in play: none of them matters here.
    std::vector<Bound> held = std::move(bound_);
    bound_.clear();
    auto walked = walk(j, x);
    bound_ = std::move(held);
    const uint64_t n = VELK_TRY(std::move(walked));
    bool fresh = false;
    NodeInfo& info = table.get(x, fresh);
    info.keep(n);
    return n;
  }

  // How the steps above count from a far end of step j, settled once per
  // walk: their kept count as it is; less this step's own relationship when
  // the last step, just above, would walk it back; or through rows_from.
  enum class Above : uint8_t { None, Kept, KeptLessOwn, General };

  Above above_mode(size_t j) const {
    if (j + 1 == chain_.steps.size()) return Above::None;
    const StepSpec& step = chain_.steps[j];
    const StepSpec& up = chain_.steps[j + 1];
    if (in_play(up.avoids_from_here)) return Above::General;
    const bool own = step.records && (up.avoids_from_here >> *step.records & 1);
    if (!own) return Above::Kept;
    return j + 2 == chain_.steps.size() ? Above::KeptLessOwn : Above::General;
  }

  // The kept count of the last step from `far`, less the relationship
  // (type, src, dst) when that step would walk it back to a passing node;
  // none when the count does not cover it (then the general road decides).
  ExecResult<std::optional<uint64_t>> kept_less(size_t j, const Node& far, const NodeInfo* known,
                                                std::string_view type, const Node& src, const Node& dst) {
    uint64_t n = known->counted() ? known->made() : VELK_TRY(kept(j, far, known));
    const StepSpec& step = chain_.steps[j];
    if (const Node* other = retaken_toward(far, src, dst, step.node->direction)) {
      const auto times = times_listed(step, type);
      if (times && VELK_TRY(far_info(j, *other))->far() == Far::Passes) {
        if (n < times) return std::optional<uint64_t>();
        n -= times;
      }
    }
    return std::optional<uint64_t>(n == 0 ? made_nothing(j) : n);
  }

  ExecResult<uint64_t> walk(size_t j, const Node& x) {
    const StepSpec& step = chain_.steps[j];
    const Direction dir = step.node->direction;
    const Above mode = above_mode(j);
    uint64_t n = 0;
    auto one = [&](std::string_view type, const Node& src, const Node& dst, const Node& far) -> ExecResult<void> {
      if (++edges_seen_ % 4096 == 0) VELK_TRY(check_deadline(env_));
      if (step.avoids) {
        for (const Bound& b : bound_) {
          if ((step.avoids >> b.name & 1) && b.type == type && b.src == src && b.dst == dst) return {};
        }
      }
      const NodeInfo* info = VELK_TRY(far_info(j, far));
      if (info->far() != Far::Passes) return {};
      uint64_t more = 1;
      std::optional<uint64_t> quick;
      if (mode == Above::Kept) {
        // The entry is still where it was: nothing has grown the table.
        quick = info->counted() ? info->made() : VELK_TRY(kept(j + 1, far, info));
        if (*quick == 0) quick = made_nothing(j + 1);
      } else if (mode == Above::KeptLessOwn) {
        quick = VELK_TRY(kept_less(j + 1, far, info, type, src, dst));
      }
      if (quick) {
        more = *quick;
      } else if (mode != Above::None) {
        if (step.records) bound_.push_back(Bound{*step.records, type, src, dst});
        auto above = rows_from(j + 1, far, info);
        if (step.records) bound_.pop_back();
        more = VELK_TRY(std::move(above));
      }
      if (__builtin_add_overflow(n, more, &n)) return std::unexpected(count_out_of_range());
      return {};
    };
    auto ahead = [&](const auto& p) {
      if constexpr (std::is_same_v<std::decay_t<decltype(p)>, std::span<const NodeId>>) {
        if (!graph_.probe_each) far_[j].reserve(far_[j].size() + p.size());
        return graph_.read_far_states(
            p, step.node->to_labels,
            [&](const NodeId& id) {
              const NodeInfo* info = far_[j].find(id);
              return !info || info->far() == Far::Unknown;
            },
            [&](const NodeId& id, Far state) {
              bool fresh = false;
              far_[j].get(id, fresh).set_far(state);
            });
      } else if constexpr (requires { far_[j].prefetch(p); }) {
        far_[j].prefetch(p);
      }
    };
    VELK_TRY(for_each_step_edge(
        graph_, x, types_[j], dir,
        [&](size_t listing, const Node& src, const Node& dst, const Node& far) {
          return one(step.types[listing], src, dst, far);
        },
        ahead));
    return n;
  }

  const Chain& chain_;
  const ExecEnv& env_;
  G graph_;
  typename G::template Table<NodeInfo> sources_;
  std::vector<typename G::template Table<NodeInfo>> far_;
  // Each step's listed types, as the graph walks them.
  std::vector<typename G::Types> types_;
  std::vector<Bound> bound_;
  uint64_t edges_seen_ = 0;
};

}  // namespace

struct ChainCounter::State {
  const ExecEnv& env;
  Chain chain;
  std::vector<std::pair<uint32_t, EdgeKey>> row_keys;
  std::optional<Counting<SeekGraph>> seeking;
  std::optional<Counting<DenseGraph>> dense;
  std::vector<std::string> scan_label;

  explicit State(const ExecEnv& e) : env(e) {}

  // Where the walk reads the graph from, over every type of the chain.
  DenseSwitch& dense_switch() {
    if (!to_dense) {
      std::vector<std::string> types;
      for (const StepSpec& step : chain.steps) types.insert(types.end(), step.types.begin(), step.types.end());
      to_dense.emplace(env, types);
    }
    return *to_dense;
  }

  // Moves to the dense arrays once they are there, or once the reads made
  // so far would have paid for building them.
  ExecResult<void> maybe_go_dense() {
    if (dense) return {};
    const uint64_t seeks = seeking ? seeking->graph().seeks : 0;
    const uint64_t fresh = seeks - announced;
    announced = seeks;
    if (auto adjacency = VELK_TRY(dense_switch().offer(fresh))) go_dense(std::move(adjacency));
    return {};
  }

  void go_dense(std::shared_ptr<const MemtableAdjacency> adjacency) {
    dense.emplace(chain, env, DenseGraph{env.snapshot, std::move(adjacency)});
    seeking.reset();
  }

  std::optional<DenseSwitch> to_dense;
  // Seeks told to the snapshot so far.
  uint64_t announced = 0;
};

ExecResult<std::optional<uint64_t>> ChainCounter::count_label_scan() {
  State& s = *state_;
  const auto* scan = input().as<plan::NodeScan>();
  if (!scan || !scan->predicates.empty() || scan->variable != source_name()) return std::optional<uint64_t>();
  if (!s.dense) {
    auto adjacency = VELK_TRY(s.dense_switch().offer_for_scan(*scan));
    if (!adjacency) return std::optional<uint64_t>();
    s.go_dense(std::move(adjacency));
  }
  DenseGraph& graph = s.dense->graph();
  // Kept in the state: the graph remembers label lists by address.
  s.scan_label.clear();
  if (scan->label) s.scan_label.push_back(*scan->label);
  const auto cap = current_row_cap(s.env);
  const uint32_t nodes = graph.adjacency->node_count();
  std::vector<uint32_t> sources;
  for (uint32_t i = 0; i < nodes; ++i) {
    if (i % 4096 == 0) VELK_TRY(check_deadline(s.env));
    if (VELK_TRY(graph.far_state(i, s.scan_label)) == Far::Passes) sources.push_back(i);
  }
  if (sources.size() * kNodesPerStart >= nodes) VELK_TRY(s.dense->keep_all(nodes));
  uint64_t n = 0;
  for (const uint32_t i : sources) {
    const uint64_t more = VELK_TRY(s.dense->count_node(i));
    if (__builtin_add_overflow(n, more, &n)) return std::unexpected(count_out_of_range());
    if (cap && n > *cap) return std::unexpected(ExecError::row_cap(*cap));
  }
  return std::optional<uint64_t>(n);
}

ChainCounter::ChainCounter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChainCounter::ChainCounter(ChainCounter&&) noexcept = default;
ChainCounter& ChainCounter::operator=(ChainCounter&&) noexcept = default;
ChainCounter::~ChainCounter() = default;

ExecResult<std::optional<ChainCounter>> ChainCounter::prepare(const plan::Expand& top, const ExecEnv& env) {
  std::vector<const plan::Expand*> steps;
  for (const plan::Expand* e = &top; e;) {
    const ExpandSpec spec = VELK_TRY(prepare_expand(*e, env));
    if (!countable(*e, spec)) break;
    steps.push_back(e);
    const plan::Expand* below = e->input->as<plan::Expand>();
    e = below && below->to == e->from ? below : nullptr;
  }
  if (steps.empty()) return std::optional<ChainCounter>();
  std::reverse(steps.begin(), steps.end());

  auto state = std::make_unique<State>(env);
  Chain& chain = state->chain;
  auto name_of = [&](const std::string& name) -> std::optional<uint32_t> {
    auto it = std::find(chain.names.begin(), chain.names.end(), name);
    if (it != chain.names.end()) return static_cast<uint32_t>(it - chain.names.begin());
    if (chain.names.size() == kMaxNames) return std::nullopt;
    chain.names.push_back(name);
    return static_cast<uint32_t>(chain.names.size() - 1);
  };
  chain.steps.resize(steps.size());
  for (size_t j = 0; j < steps.size(); ++j) {
    StepSpec& step = chain.steps[j];
    step.node = steps[j];
    step.types = VELK_TRY(expand_type_list(*steps[j], env.snapshot));
    for (const auto& name : steps[j]->distinct_from) {
      auto id = name_of(name);
      if (!id) return std::optional<ChainCounter>();
      step.avoids |= uint64_t{1} << *id;
    }
  }
  for (size_t j = steps.size(); j-- > 0;) {
    StepSpec& step = chain.steps[j];
    step.avoids_from_here = step.avoids | (j + 1 < steps.size() ? chain.steps[j + 1].avoids_from_here : 0);
    if (const auto& key = steps[j]->rel_key) {
      auto it = std::find(chain.names.begin(), chain.names.end(), *key);
      if (it != chain.names.end()) step.records = static_cast<uint32_t>(it - chain.names.begin());
    }
  }
  chain.null_rows.assign(steps.size() + 1, 1);
  for (size_t j = steps.size(); j-- > 0;) chain.null_rows[j] = steps[j]->optional ? chain.null_rows[j + 1] : 0;
  return std::optional<ChainCounter>(ChainCounter(std::move(state)));
}

const plan::LogicalPlan& ChainCounter::input() const { return *state_->chain.steps.front().node->input; }

const std::string& ChainCounter::source_name() const { return state_->chain.steps.front().node->from; }

ExecResult<uint64_t> ChainCounter::count(const RuntimeValue& source, const Lookup& lookup) {
  State& s = *state_;
  VELK_TRY(check_deadline(s.env));
  if (source.is_null()) return s.chain.null_rows[0];
  const NodeValue* node = source.as_node();
  if (!node) return std::unexpected(expand_source_error(source_name()));
  // The relationships the row's earlier steps bound, for the steps that
  // avoid them.
  s.row_keys.clear();
  std::vector<EdgeKey> keys;
  for (uint32_t id = 0; id < s.chain.names.size(); ++id) {
    const bool recorded_here = std::any_of(s.chain.steps.begin(), s.chain.steps.end(),
                                           [&](const StepSpec& st) { return st.records == id; });
    if (recorded_here) continue;
    const RuntimeValue* v = lookup(s.chain.names[id]);
    if (!v) continue;
    keys.clear();
    append_recorded_keys(*v, keys);
    for (auto& k : keys) s.row_keys.emplace_back(id, std::move(k));
  }
  VELK_TRY(s.maybe_go_dense());
  if (s.dense) return s.dense->count(node->id, s.row_keys);
  if (!s.seeking) {
    SeekGraph graph{&s.env.snapshot};
    graph.probe_each = Snapshot::far_ends_probed();
    s.seeking.emplace(s.chain, s.env, graph);
  }
  return s.seeking->count(node->id, s.row_keys);
}

}  // namespace velk::exec::walker
