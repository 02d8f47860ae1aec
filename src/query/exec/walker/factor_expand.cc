// Expansion on the factorised form: every walked edge adds one small tuple
// (the relationship and the far end) under the tuple of the node it left,
// so a walk's prefix is shared by everything that descends from it.

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/profile.h"
#include "query/exec/walker/factor_ops.h"
#include "query/exec/walker/walker_graph_values.h"
#include "query/exec/walker/walker_limits.h"
#include "query/exec/walker/walker_ops.h"

namespace velk::exec::walker {

namespace {

struct FrontierEntry {
  NodeId node;
  uint32_t tuple = 0;
  std::vector<EdgeKey> keys;  // only when max_hops >= 2 or with a rel_key
};

bool stored_has_all(const StoredNode& n, const std::vector<std::string>& want) {
  return std::all_of(want.begin(), want.end(), [&](const std::string& l) { return n.has_label(l); });
}

RuntimeValue labels_only_node(const NodeId& id, const std::vector<std::string>& labels) {
  std::set<std::string> unique(labels.begin(), labels.end());
  NodeValue v;
  v.id = id;
  v.labels.assign(unique.begin(), unique.end());
  return RuntimeValue::node(std::move(v));
}

// The walk of one expansion. With `count` set, matches are counted and each
// input leaf's tuples are dropped once its matches are counted.
ExecResult<FactorizedResult> expand(FactorizedResult input, const ExpandSpec& spec, const ExecEnv& env,
                                    uint64_t* count) {
  profile::TimedScope timed("walker::execute_expand_factor");
  const plan::Expand& e = *spec.node;
  const Snapshot& snap = env.snapshot;
  const auto types = VELK_TRY(expand_type_list(e, snap));
  const auto [min_hops, max_hops] = hop_bounds(spec.range);
  const auto cap = current_row_cap(env);
  auto over_cap = [&](uint64_t n) -> ExecResult<void> {
    if (cap && n > *cap) return std::unexpected(ExecError::row_cap(*cap));
    return {};
  };
  auto counted = [&](uint64_t pending) { return (count ? *count : 0) + pending; };

  const auto rel_name =
      e.rel_variable ? std::make_shared<const std::string>(*e.rel_variable) : std::shared_ptr<const std::string>();
  const auto to_name = std::make_shared<const std::string>(e.to);
  const auto key_name =
      e.rel_key ? std::make_shared<const std::string>(*e.rel_key) : std::shared_ptr<const std::string>();
  const bool var_length = spec.range.has_value();
  // Edge keys are kept along a walk to keep a path from reusing one, and to
  // record the step's relationships for the later steps of the MATCH.
  const bool keep_keys = max_hops >= 2 || (e.rel_key && !count);
  std::vector<EdgeKey> earlier;

  // Far ends read once per call: a node reached over many relationships is
  // looked up once.
  struct FarEnd {
    bool present = false;
    bool passes = false;
    RuntimeValue value;
  };
  NodeIdMap<FarEnd> far_ends;
  const bool by_label = !e.to_labels.empty() && max_hops < 2;
  auto resolve = [&](const NodeId& far) -> ExecResult<const FarEnd*> {
    auto [it, fresh] = far_ends.try_emplace(far);
    if (!fresh) return &it->second;
    auto n = VELK_TRY(from_storage(by_label ? snap.lookup_node(e.to_labels.front(), far) : snap.lookup_node_by_id(far)));
    FarEnd& f = it->second;
    if (!n || (by_label && !stored_has_all(*n, e.to_labels))) return &f;
    f.present = true;
    f.passes = stored_has_all(*n, e.to_labels);
    // Only the walk's pass or fail is counted.
    if (!count) f.value = node_value(std::move(*n));
    return &f;
  };

  FactorizedResult out;
  out.tuples = std::move(input.tuples);
  std::vector<uint32_t> pending;
  HeldRows held(env);
  size_t next_charge = out.tuples.size() + kChargeBatchRows;
  for (const uint32_t leaf : input.leaves) {
    VELK_TRY(check_deadline(env));
    VELK_TRY(over_cap(counted(out.leaves.size())));
    if (held.active() && out.tuples.size() >= next_charge) {
      next_charge = out.tuples.size() + kChargeBatchRows;
      VELK_TRY(held.update(factor::result_bytes(out)));
    }
    const size_t mark = out.tuples.size();
    pending.clear();

    auto null_tuple = [&] {
      std::vector<FactorBinding> b;
      if (rel_name) b.push_back(FactorBinding{RuntimeValue::null(), rel_name});
      if (!e.to_bound) b.push_back(FactorBinding{RuntimeValue::null(), to_name});
      if (key_name) b.push_back(FactorBinding{RuntimeValue::null(), key_name});
      return out.push(std::move(b), leaf);
    };

    const RuntimeValue* src_value = FactorizedResult::lookup(out.tuples, leaf, e.from);
    if (!src_value) return std::unexpected(expand_source_unbound_error(e.from));
    // An earlier optional step of the same pattern found nothing: this step
    // finds nothing either.
    if (e.optional && src_value->is_null()) {
      pending.push_back(null_tuple());
    } else if (!src_value->is_null()) {  // a MATCH from a node left NULL finds nothing
      const NodeValue* source = src_value->as_node();
      if (!source) return std::unexpected(expand_source_error(e.from));
      const NodeId source_id = source->id;
      // Copied out: the walk below grows the tuples these values live in.
      collect_recorded_keys(e.distinct_from,
                            [&](const std::string& name) { return FactorizedResult::lookup(out.tuples, leaf, name); },
                            earlier);

      bool can_expand = true;
      NodeId target_id;
      if (e.to_bound) {
        const RuntimeValue* t = FactorizedResult::lookup(out.tuples, leaf, e.to);
        if (!t || !(t->is_null() || t->as_node())) return std::unexpected(expand_target_error(e.to, t));
        if (t->is_null()) {
          can_expand = false;
        } else {
          target_id = t->as_node()->id;
          can_expand = VELK_TRY(node_has_labels(*t->as_node(), e.to_labels, snap));
        }
      }

      if (min_hops == 0 && can_expand && (!e.to_bound || target_id == source_id) &&
          VELK_TRY(node_has_labels(*source, e.to_labels, snap))) {
        std::vector<FactorBinding> b;
        if (!e.to_bound) {
          // A source carried by id is read as the far end it now is.
          std::optional<StoredNode> read;
          if (source->by_id && !count && !spec.far_by_labels) read = VELK_TRY(from_storage(snap.lookup_node_by_id(source_id)));
          b.push_back(FactorBinding{read ? node_value(std::move(*read)) : *src_value, to_name});
        }
        if (key_name) b.push_back(FactorBinding{RuntimeValue::list({}), key_name});
        pending.push_back(out.push(std::move(b), leaf));
      }

      std::vector<FrontierEntry> frontier;
      if (can_expand) frontier.push_back(FrontierEntry{source_id, leaf, {}});
      for (uint32_t depth = 1; depth <= max_hops; ++depth) {
        VELK_TRY(check_deadline(env));
        VELK_TRY(over_cap(counted(out.leaves.size() + pending.size() + frontier.size())));
        uint64_t edge_counter = 0;
        std::vector<FrontierEntry> next;

        const bool to_target = e.to_bound && max_hops == 1;
        // Far ends already read need no cache warming.
        auto [fetched, far_ids] = VELK_TRY(fetch_frontier_edges(
            frontier, to_target ? &target_id : nullptr, types, snap, e.direction, spec.mode, !e.to_bound,
            [&](const NodeId& f) { return spec.far_by_labels || !far_ends.contains(f); }));
        auto labels = VELK_TRY(check_endpoint_labels(e.to_labels, far_ids, snap, spec.far_by_labels));

        for (size_t i = 0; i < frontier.size(); ++i) {
          const FrontierEntry& entry = frontier[i];
          for (auto& edge : fetched[i]) {
            if (++edge_counter % 4096 == 0) {
              VELK_TRY(check_deadline(env));
              VELK_TRY(over_cap(counted(out.leaves.size() + pending.size() + next.size())));
              if (held.active()) VELK_TRY(held.update(factor::result_bytes(out)));
            }
            const NodeId far = far_end(edge, entry.node, e.direction);
            EdgeKey key{edge.edge_type, edge.src, edge.dst};
            // A relationship an earlier step of the MATCH bound is not there
            // for this step at all.
            if (std::find(earlier.begin(), earlier.end(), key) != earlier.end()) continue;
            if (max_hops >= 2 && std::find(entry.keys.begin(), entry.keys.end(), key) != entry.keys.end()) continue;

            bool passes = true;
            std::optional<RuntimeValue> far_node;
            if (e.to_bound) {
            } else if (spec.far_by_labels) {
              auto it = labels ? labels->find(far) : LabelAnswer::iterator();
              if (!labels || it == labels->end() || !it->second) continue;
              if (!count) far_node = labels_only_node(far, e.to_labels);
            } else {
              const FarEnd* f = VELK_TRY(resolve(far));
              if (!f->present) continue;
              passes = f->passes;
              if (!count) far_node = f->value;
            }

            const bool emit =
                depth >= std::max<uint32_t>(min_hops, 1) && passes && (!e.to_bound || far == target_id);
            std::vector<EdgeKey> keys;
            if (keep_keys) {
              keys = entry.keys;
              keys.push_back(std::move(key));
            }
            // Counting needs no tuples: nothing reads them.
            uint32_t t = 0;
            if (!count) {
              std::vector<FactorBinding> b;
              b.reserve(3);
              if (rel_name) b.push_back(FactorBinding{rel_value(std::move(edge)), rel_name});
              if (far_node) b.push_back(FactorBinding{std::move(*far_node), to_name});
              // Only a tuple that yields a row records the keys: below it, the
              // leaf's own record is the one a lookup finds.
              if (key_name && emit) b.push_back(FactorBinding{recorded_keys_value(keys, var_length), key_name});
              t = out.push(std::move(b), entry.tuple);
            }
            if (emit) pending.push_back(t);
            // The last depth starts no walk.
            if (depth < max_hops) next.push_back(FrontierEntry{far, t, std::move(keys)});
          }
        }
        frontier = std::move(next);
        if (frontier.empty()) break;
      }
      if (pending.empty() && e.optional) pending.push_back(null_tuple());
    }

    if (count) {
      *count += pending.size();
      out.tuples.resize(mark);
    } else {
      out.leaves.insert(out.leaves.end(), pending.begin(), pending.end());
    }
  }
  return out;
}

}  // namespace

ExecError expand_source_unbound_error(const std::string& var) {
  return ExecError::runtime(fmt::format("Expand source `{}` is not bound in the input row", var));
}

bool expand_is_factorisable(const plan::Expand& node, const ExpandSpec& spec) {
  return !node.path_variable && node.shortest == plan::kNotShortest && (!spec.range || !node.rel_variable);
}

ExecResult<FactorizedResult> execute_expand_factor(FactorizedResult input, const ExpandSpec& spec,
                                                   const ExecEnv& env) {
  return expand(std::move(input), spec, env, nullptr);
}

ExecResult<uint64_t> count_expand_factor(FactorizedResult input, const ExpandSpec& spec, const ExecEnv& env) {
  uint64_t n = 0;
  VELK_TRY(expand(std::move(input), spec, env, &n));
  return n;
}

}  // namespace velk::exec::walker
