#include "query/exec/walker/chain_count.h"

#include <algorithm>

#include "core/profile.h"
#include "query/exec/walker/node_table.h"
#include "query/exec/walker/walker_limits.h"
#include "query/exec/walker/walker_ops.h"

namespace velk::exec::walker {

namespace {

ExecError count_out_of_range() { return ExecError::runtime("row count exceeds Cypher INTEGER range"); }

// Relationship-uniqueness names tracked as bits of one word.
constexpr size_t kMaxNames = 64;

enum class Far : uint8_t { Unknown = 0, Absent, Fails, Passes };

// What one step knows of a node it reached: whether it passes as the step's
// far end, and the rows the steps above make from it with no relationship
// in play that they must avoid.
struct NodeInfo {
  Far far = Far::Unknown;
  bool counted = false;
  uint64_t made = 0;
};

// A relationship bound on the way, under the uniqueness name it is recorded
// as; the type is a view into a step's type list or the row's keys.
struct Bound {
  uint32_t name = 0;
  std::string_view type;
  NodeId src;
  NodeId dst;
};

struct Step {
  const plan::Expand* node = nullptr;
  std::vector<std::string> types;
  // Names of relationships this step may not bind, and those any step from
  // here up may not bind.
  uint64_t avoids = 0;
  uint64_t avoids_from_here = 0;
  // The name this step's own relationship is recorded as, when a later step
  // avoids it.
  std::optional<uint32_t> records;
  // Far ends met, and the counts of the steps above from them.
  NodeTable<NodeInfo> far;
};

bool countable(const plan::Expand& e, const ExpandSpec& spec) {
  return !spec.range && !e.path_variable && e.shortest == plan::kNotShortest && !e.to_bound &&
         !spec.distinct_targets && !spec.row_limit;
}

}  // namespace

struct ChainCounter::State {
  const ExecEnv& env;
  // Bottom (first walked) to top.
  std::vector<Step> steps;
  std::vector<std::string> names;
  // Rows the steps from `j` up make from a NULL source: only optional steps
  // carry it on, as one row of NULLs.
  std::vector<uint64_t> null_rows;
  NodeTable<NodeInfo> sources;
  std::vector<Bound> bound;
  std::vector<EdgeKey> row_keys;
  uint64_t edges_seen = 0;

  explicit State(const ExecEnv& e) : env(e) {}

  // The step's entry for far end `id`, its state read on first sight. The
  // reference lasts until the step's table grows.
  ExecResult<NodeInfo*> far_info(Step& step, const NodeId& id) {
    bool fresh = false;
    NodeInfo* info = &step.far.get(id, fresh);
    if (info->far != Far::Unknown) return info;
    const auto& want = step.node->to_labels;
    if (want.empty()) {
      info->far = VELK_TRY(from_storage(env.snapshot.node_is_live(id))) ? Far::Passes : Far::Absent;
    } else {
      auto n = VELK_TRY(from_storage(env.snapshot.lookup_node_labels(id)));
      const bool all = n && std::all_of(want.begin(), want.end(), [&](const std::string& l) { return n->has_label(l); });
      info->far = !n ? Far::Absent : all ? Far::Passes : Far::Fails;
    }
    return info;
  }

  bool in_play(uint64_t names_mask) const {
    return std::any_of(bound.begin(), bound.end(), [&](const Bound& b) { return names_mask >> b.name & 1; });
  }

  // The rows steps j.. make from node `x`, an optional step with no match
  // giving its one row of NULLs.
  // `known` is x's entry in the table of the step below, when the caller
  // holds it.
  ExecResult<uint64_t> rows_from(size_t j, const NodeId& x, const NodeInfo* known = nullptr) {
    const uint64_t made = VELK_TRY(made_from(j, x, known));
    if (made == 0 && steps[j].node->optional) return null_rows[j + 1];
    return made;
  }

  ExecResult<uint64_t> made_from(size_t j, const NodeId& x, const NodeInfo* known) {
    Step& step = steps[j];
    if (!in_play(step.avoids_from_here)) return kept(j, x, known);
    if (j + 1 < steps.size()) return walk(j, x);
    // The last step: what it makes with nothing to avoid, less each
    // relationship in play that it would walk to a passing far end.
    uint64_t n = VELK_TRY(kept(j, x, known));
    const Direction dir = step.node->direction;
    for (size_t i = 0; i < bound.size(); ++i) {
      const Bound& b = bound[i];
      if (!(step.avoids >> b.name & 1)) continue;
      bool repeated = false;
      for (size_t k = 0; k < i && !repeated; ++k) {
        const Bound& o = bound[k];
        repeated = (step.avoids >> o.name & 1) && o.type == b.type && o.src == b.src && o.dst == b.dst;
      }
      if (repeated) continue;
      const NodeId* far = nullptr;
      if (dir != plan::kIncoming && b.src == x) {
        far = &b.dst;
      } else if (dir != plan::kOutgoing && b.dst == x) {
        far = &b.src;
      }
      if (!far) continue;
      const auto times = static_cast<uint64_t>(std::count(step.types.begin(), step.types.end(), b.type));
      if (times == 0 || VELK_TRY(far_info(step, *far))->far != Far::Passes) continue;
      // A relationship bound below that this read did not count: walk.
      if (n < times) return walk(j, x);
      n -= times;
    }
    return n;
  }

  // The count from `x` with nothing in play, walked once per node.
  ExecResult<uint64_t> kept(size_t j, const NodeId& x, const NodeInfo* known) {
    NodeTable<NodeInfo>& table = j == 0 ? sources : steps[j - 1].far;
    if (const NodeInfo* info = known ? known : table.find(x); info && info->counted) return info->made;
    // Walked without the relationships in play: none of them matters here.
    std::vector<Bound> held = std::move(bound);
    bound.clear();
    auto walked = walk(j, x);
    bound = std::move(held);
    const uint64_t n = VELK_TRY(std::move(walked));
    bool fresh = false;
    NodeInfo& info = table.get(x, fresh);
    info.counted = true;
    info.made = n;
    return n;
  }

  ExecResult<uint64_t> walk(size_t j, const NodeId& x) {
    Step& step = steps[j];
    const Direction dir = step.node->direction;
    const bool last = j + 1 == steps.size();
    uint64_t n = 0;
    auto one = [&](std::string_view type, const NodeId& src, const NodeId& dst, const NodeId& far) -> ExecResult<void> {
      if (++edges_seen % 4096 == 0) VELK_TRY(check_deadline(env));
      if (step.avoids) {
        for (const Bound& b : bound) {
          if ((step.avoids >> b.name & 1) && b.type == type && b.src == src && b.dst == dst) return {};
        }
      }
      const NodeInfo* info = VELK_TRY(far_info(step, far));
      if (info->far != Far::Passes) return {};
      uint64_t more = 1;
      if (!last) {
        if (step.records) bound.push_back(Bound{*step.records, type, src, dst});
        // The entry is still where it was: nothing has grown the table.
        auto above = rows_from(j + 1, far, info);
        if (step.records) bound.pop_back();
        more = VELK_TRY(std::move(above));
      }
      if (__builtin_add_overflow(n, more, &n)) return std::unexpected(count_out_of_range());
      return {};
    };
    for (const std::string& type : step.types) {
      if (dir != plan::kIncoming) {
        const auto partners =
            VELK_TRY(from_storage(env.snapshot.sorted_partners(x, type, EdgeDirection::Outgoing, true)));
        for (const NodeId& p : partners) VELK_TRY(one(type, x, p, p));
      }
      if (dir != plan::kOutgoing) {
        const auto partners =
            VELK_TRY(from_storage(env.snapshot.sorted_partners(x, type, EdgeDirection::Incoming, true)));
        for (const NodeId& p : partners) {
          // Both ways, a self-loop was met going out.
          if (dir == plan::kEither && p == x) continue;
          VELK_TRY(one(type, p, x, p));
        }
      }
    }
    return n;
  }
};

ChainCounter::ChainCounter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChainCounter::ChainCounter(ChainCounter&&) noexcept = default;
ChainCounter& ChainCounter::operator=(ChainCounter&&) noexcept = default;
ChainCounter::~ChainCounter() = default;

ExecResult<std::optional<ChainCounter>> ChainCounter::prepare(const plan::Expand& top, const ExecEnv& env) {
  std::vector<const plan::Expand*> chain;
  for (const plan::Expand* e = &top; e;) {
    const ExpandSpec spec = VELK_TRY(prepare_expand(*e, env));
    if (!countable(*e, spec)) break;
    chain.push_back(e);
    const plan::Expand* below = e->input->as<plan::Expand>();
    e = below && below->to == e->from ? below : nullptr;
  }
  if (chain.empty()) return std::optional<ChainCounter>();
  std::reverse(chain.begin(), chain.end());

  auto state = std::make_unique<State>(env);
  auto name_of = [&](const std::string& name) -> std::optional<uint32_t> {
    auto it = std::find(state->names.begin(), state->names.end(), name);
    if (it != state->names.end()) return static_cast<uint32_t>(it - state->names.begin());
    if (state->names.size() == kMaxNames) return std::nullopt;
    state->names.push_back(name);
    return static_cast<uint32_t>(state->names.size() - 1);
  };
  state->steps.resize(chain.size());
  for (size_t j = 0; j < chain.size(); ++j) {
    Step& step = state->steps[j];
    step.node = chain[j];
    step.types = VELK_TRY(expand_type_list(*chain[j], env.snapshot));
    for (const auto& name : chain[j]->distinct_from) {
      auto id = name_of(name);
      if (!id) return std::optional<ChainCounter>();
      step.avoids |= uint64_t{1} << *id;
    }
  }
  for (size_t j = chain.size(); j-- > 0;) {
    Step& step = state->steps[j];
    step.avoids_from_here = step.avoids | (j + 1 < chain.size() ? state->steps[j + 1].avoids_from_here : 0);
    if (const auto& key = chain[j]->rel_key) {
      auto it = std::find(state->names.begin(), state->names.end(), *key);
      if (it != state->names.end()) step.records = static_cast<uint32_t>(it - state->names.begin());
    }
  }
  state->null_rows.assign(chain.size() + 1, 1);
  for (size_t j = chain.size(); j-- > 0;) state->null_rows[j] = chain[j]->optional ? state->null_rows[j + 1] : 0;
  return std::optional<ChainCounter>(ChainCounter(std::move(state)));
}

const plan::LogicalPlan& ChainCounter::input() const { return *state_->steps.front().node->input; }

const std::string& ChainCounter::source_name() const { return state_->steps.front().node->from; }

ExecResult<uint64_t> ChainCounter::count(const RuntimeValue& source, const Lookup& lookup) {
  State& s = *state_;
  VELK_TRY(check_deadline(s.env));
  if (source.is_null()) return s.null_rows[0];
  const NodeValue* node = source.as_node();
  if (!node) return std::unexpected(expand_source_error(source_name()));
  // The relationships the row's earlier steps bound, for the steps that
  // avoid them.
  s.bound.clear();
  s.row_keys.clear();
  std::vector<uint32_t> owners;
  for (uint32_t id = 0; id < s.names.size(); ++id) {
    const bool recorded_here =
        std::any_of(s.steps.begin(), s.steps.end(), [&](const Step& st) { return st.records == id; });
    if (recorded_here) continue;
    const RuntimeValue* v = lookup(s.names[id]);
    if (!v) continue;
    append_recorded_keys(*v, s.row_keys);
    owners.resize(s.row_keys.size(), id);
  }
  for (size_t i = 0; i < s.row_keys.size(); ++i) {
    const EdgeKey& k = s.row_keys[i];
    s.bound.push_back(Bound{owners[i], k.type, k.src, k.dst});
  }
  auto n = s.rows_from(0, node->id);
  s.bound.clear();
  return n;
}

}  // namespace velk::exec::walker
