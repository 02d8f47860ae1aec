#include "query/exec/write/writer.h"

#include <fmt/format.h>

#include "query/exec/eval.h"
#include "query/exec/values/ordering.h"
#include "query/exec/row.h"
#include "query/exec/walker/walker.h"
#include "query/exec/walker/walker_expand.h"
#include "query/exec/walker/walker_graph_values.h"
#include "query/exec/walker/walker_limits.h"
#include "query/exec/walker/walker_ops.h"
#include "query/exec/write/write_correlated.h"
#include "query/exec/write/write_lookup.h"
#include "query/exec/write/write_merge_batch.h"
#include "storage/snapshot/snapshot.h"

namespace velk::writer {

namespace {

using Rows = std::vector<Row>;
using exec::walker::ExecEnv;

// Everything one walk passes down unchanged.
struct Walk {
  WriterSession& session;
  const Params& params;
  WriteContext& ctx;
  const plan::ExecContext& exec_context;

  ExecResult<Rows> run(const plan::LogicalPlan& plan, bool rows_wanted) {
    return execute_write(plan, session, params, ctx, exec_context, rows_wanted);
  }
  ExecResult<Rows> input(const plan::PlanBox& child) { return run(*child, true); }
  ExecEnv env(const Snapshot& snap) const { return ExecEnv{snap, params, exec_context, ctx.limits}; }
};

ExecResult<RuntimeValue> eval(const ast::Expr& expr, const Row& row, const Params& params) {
  auto v = exec::expr::evaluate(expr, row, params);
  if (!v) return std::unexpected(ExecError(std::move(v.error())));
  return std::move(*v);
}

ExecResult<uint64_t> resolve_count(const plan::RowCount& count, const Params& params, std::string_view clause) {
  if (const auto* lit = std::get_if<plan::RowCount::Literal>(&count.value)) return lit->value;
  return exec::map_get_required(std::get<plan::RowCount::Parameter>(count.value).name, params, clause);
}

Rows kept(Rows rows, bool rows_wanted) { return rows_wanted ? std::move(rows) : Rows{}; }

ExecResult<Rows> read_whole(Walk& w, const plan::LogicalPlan& plan) {
  Snapshot snap = Snapshot::capture_for_write(w.session);
  const ExecEnv env = w.env(snap);
  // Only the read's own peak counts against the memory budget: its rows
  // belong to the write operators from here on.
  exec::walker::MemoryScope scope(env);
  return exec::walker::execute_plan(plan, env, nullptr);
}

// The single-node form: every string value of the rows in one batched
// lookup, the other values one by one.
ExecResult<Rows> node_by_property_value(Walk& w, const plan::NodeByPropertyValue& node) {
  Rows rows = VELK_TRY(w.input(node.input));
  Snapshot snap = Snapshot::capture_for_write(w.session);
  if (node.multiple) return exec::walker::execute_node_by_property_value(node, std::move(rows), w.env(snap));
  const bool staged_view = w.exec_context.write_operator_flag || w.session.node_staged();
  std::vector<RuntimeValue> values;
  values.reserve(rows.size());
  std::vector<std::string> strings;
  for (const Row& row : rows) {
    values.push_back(VELK_TRY(eval(node.value, row, w.params)));
    if (const std::string* s = values.back().as_string()) strings.push_back(*s);
  }
  std::vector<std::optional<StoredNode>> batch;
  const bool unique = has_unique_property(w.session.manifest().schema.label(node.label), node.property);
  // Keys the unique index already decides are answered row by row from it
  // without a storage read.
  if (staged_view && unique && VELK_TRY(unique_index_decides(w.session, node.label, node.property, strings))) {
    strings.clear();
  }
  bool batched = false;
  if (!strings.empty()) {
    // The session's lookup also sees the nodes staged in this batch; it
    // teaches the unique index, so only a unique property goes there.
    batched = true;
    batch = staged_view && unique ? VELK_TRY(w.session.resolve_merge_batch(node.label, node.property, strings))
                                  : VELK_TRY(snap.batch_lookup_nodes_by_property(node.label, node.property, strings));
    if (batch.size() != strings.size()) {
      return std::unexpected(ExecError::runtime(
          fmt::format("batch property lookup returned {} results for {} values", batch.size(), strings.size())));
    }
  }
  Rows out;
  size_t next = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    std::optional<StoredNode> found;
    if (batched && values[i].as_string()) {
      if (next >= batch.size()) return std::unexpected(ExecError::runtime("batch property lookup result alignment was lost"));
      found = std::move(batch[next++]);
    } else {
      found = VELK_TRY(lookup_node_for_write(node.label, node.property, values[i], w.session, snap, staged_view));
    }
    if (!found) continue;
    rows[i].insert(node.variable, exec::walker::node_value(std::move(*found)));
    out.push_back(std::move(rows[i]));
  }
  return out;
}

// MERGE on the general path: a prepared batch when one applies, else row by
// row.
ExecResult<Rows> merge(Walk& w, const plan::Merge& node, bool rows_wanted) {
  if (!rows_wanted) {
    if (VELK_TRY(execute_correlated_merge(node.pattern, node.on_match, node.on_create, {}, *node.input, w.session,
                                          w.params, w.ctx))) {
      return Rows{};
    }
  }
  Rows rows = VELK_TRY(w.input(node.input));
  Rows out;
  auto merge_row = [&](const Row& row, const MergeBatchRow* batch) -> ExecResult<void> {
    VELK_TRY(check_deadline(w.ctx));
    Rows merged =
        VELK_TRY(execute_merge_clause(node.pattern, node.on_match, node.on_create, row, w.session, w.params, w.ctx, batch));
    if (rows_wanted) exec::walker::extend_rows(out, std::move(merged));
    return {};
  };
  if (auto nodes = VELK_TRY(prepare_single_node_merge_batch(node.pattern, rows, w.session, w.params, w.ctx))) {
    for (size_t i = 0; i < rows.size(); ++i) {
      const MergeBatchRow batch{NodeMergeBatchRow{&nodes->keys[i], &nodes->resolved}};
      VELK_TRY(merge_row(rows[i], &batch));
    }
    return out;
  }
  if (auto edges = VELK_TRY(prepare_bound_relationship_merge_batch(node.pattern, rows, w.session, w.ctx))) {
    for (size_t i = 0; i < rows.size(); ++i) {
      const MergeBatchRow batch{EdgeMergeBatchRow{&edges->keys[i], &edges->existing[i]}};
      VELK_TRY(merge_row(rows[i], &batch));
    }
    return out;
  }
  for (const Row& row : rows) VELK_TRY(merge_row(row, nullptr));
  return out;
}

ExecResult<Rows> top_n(Walk& w, const plan::TopN& node, bool rows_wanted) {
  const uint64_t skip = VELK_TRY(resolve_count(node.skip, w.params, "SKIP"));
  const uint64_t limit = VELK_TRY(resolve_count(node.limit, w.params, "LIMIT"));
  Rows rows = VELK_TRY(w.input(node.input));
  if (!node.sort_keys.empty()) {
    std::vector<const ast::Expr*> keys;
    std::vector<bool> descending;
    for (const plan::SortKey& k : node.sort_keys) {
      keys.push_back(&k.expr);
      descending.push_back(k.descending);
    }
    VELK_TRY(exec::walker::execute_top_n(rows, descending, exec::expr::bind_sort_keys(std::move(keys), w.params)));
  }
  if (!rows_wanted || skip >= rows.size()) return Rows{};
  const uint64_t end = skip + std::min<uint64_t>(limit, rows.size() - skip);
  return Rows(std::make_move_iterator(rows.begin() + skip), std::make_move_iterator(rows.begin() + end));
}

ExecResult<Rows> unwind(Walk& w, const plan::Unwind& node, bool rows_wanted) {
  Rows rows = VELK_TRY(w.input(node.input));
  Rows out;
  for (const Row& row : rows) {
    RuntimeValue value = VELK_TRY(eval(node.expr, row, w.params));
    if (value.is_null()) continue;
    const auto* items = value.as_list();
    if (!items) {
      return std::unexpected(ExecError::runtime(fmt::format("UNWIND requires a list; got {}", value.type_name())));
    }
    if (!rows_wanted) continue;
    for (const RuntimeValue& item : *items) {
      Row r = row;
      r.insert(node.alias, item);
      out.push_back(std::move(r));
    }
  }
  return out;
}

ExecResult<Rows> apply(Walk& w, const plan::Apply& node, bool rows_wanted) {
  Rows outer = VELK_TRY(w.input(node.input));
  Rows out;
  for (const Row& row : outer) {
    VELK_TRY(check_deadline(w.ctx));
    Rows inner = VELK_TRY(execute_foreach_body(*node.subplan, row, w.session, w.params, w.ctx));
    if (!rows_wanted) continue;
    for (Row& in : inner) {
      Row merged = row;
      for (auto& [name, value] : in) merged.insert(name, std::move(value));
      out.push_back(std::move(merged));
    }
  }
  return out;
}

// Runs `step` on every input row after the deadline test.
template <class Step>
ExecResult<Rows> per_row(Walk& w, const plan::PlanBox& input, bool rows_wanted, Step step) {
  Rows rows = VELK_TRY(w.input(input));
  Rows out;
  out.reserve(rows_wanted ? rows.size() : 0);
  for (Row& row : rows) {
    VELK_TRY(check_deadline(w.ctx));
    VELK_TRY(step(std::move(row), out));
  }
  return kept(std::move(out), rows_wanted);
}

ExecResult<Rows> dispatch(Walk& w, const plan::LogicalPlan& plan, bool rows_wanted) {
  using namespace plan;
  if (!plan.contains_writes()) return read_whole(w, plan);
  if (const auto* n = plan.as<Expand>()) {
    Rows rows = VELK_TRY(w.input(n->input));
    Snapshot snap = Snapshot::capture_for_write(w.session);
    const ExecEnv env = w.env(snap);
    auto spec = VELK_TRY(exec::walker::prepare_expand(*n, env));
    return exec::walker::execute_expand(std::move(rows), spec, env);
  }
  if (const auto* n = plan.as<Apply>()) return apply(w, *n, rows_wanted);
  if (const auto* n = plan.as<NodeById>()) {
    Rows rows = VELK_TRY(w.input(n->input));
    Snapshot snap = Snapshot::capture_for_write(w.session);
    return exec::walker::execute_node_by_id(*n, std::move(rows), w.env(snap));
  }
  if (const auto* n = plan.as<NodeByPropertyValue>()) return node_by_property_value(w, *n);
  if (const auto* n = plan.as<NodeByPropertyTuple>()) {
    Rows rows = VELK_TRY(w.input(n->input));
    Snapshot snap = Snapshot::capture_for_write(w.session);
    return exec::walker::execute_node_by_property_tuple(*n, std::move(rows), w.env(snap));
  }
  if (const auto* n = plan.as<Filter>()) {
    Rows rows = VELK_TRY(w.input(n->input));
    Rows out;
    for (Row& row : rows) {
      RuntimeValue v = VELK_TRY(eval(n->predicate, row, w.params));
      const bool* b = v.as_bool();
      if (rows_wanted && b && *b) out.push_back(std::move(row));
    }
    return out;
  }
  if (const auto* n = plan.as<Project>()) {
    Rows rows = VELK_TRY(w.input(n->input));
    Snapshot snap = Snapshot::capture_for_write(w.session);
    Rows out = VELK_TRY(exec::walker::project_rows(rows, n->items, n->replace, w.env(snap)));
    if (n->distinct) out = exec::dedup_rows(std::move(out));
    return kept(std::move(out), rows_wanted);
  }
  if (const auto* n = plan.as<DiscardResult>()) {
    VELK_TRY(w.run(*n->input, false));
    return Rows{};
  }
  if (const auto* n = plan.as<Aggregate>()) {
    Rows rows = VELK_TRY(w.input(n->input));
    Snapshot snap = Snapshot::capture_for_write(w.session);
    return kept(VELK_TRY(exec::walker::aggregate_rows(std::move(rows), *n, w.env(snap))), rows_wanted);
  }
  if (const auto* n = plan.as<TopN>()) return top_n(w, *n, rows_wanted);
  if (const auto* n = plan.as<Distinct>()) {
    Rows rows = VELK_TRY(w.run(*n->input, rows_wanted));
    return kept(exec::dedup_rows(std::move(rows)), rows_wanted);
  }
  if (const auto* n = plan.as<Union>()) {
    Rows left = VELK_TRY(w.run(*n->left, rows_wanted));
    Rows right = VELK_TRY(w.run(*n->right, rows_wanted));
    if (!rows_wanted) return Rows{};
    exec::walker::extend_rows(left, std::move(right));
    return n->all ? std::move(left) : exec::dedup_rows(std::move(left));
  }
  if (const auto* n = plan.as<Unwind>()) return unwind(w, *n, rows_wanted);
  if (const auto* n = plan.as<CrossProduct>()) {
    Rows left = VELK_TRY(w.run(*n->left, rows_wanted));
    Rows right = VELK_TRY(w.run(*n->right, rows_wanted));
    if (!rows_wanted) return Rows{};
    return exec::walker::cross_product_rows(std::move(left), std::move(right));
  }
  if (const auto* n = plan.as<Create>()) {
    return per_row(w, n->input, rows_wanted, [&](Row row, Rows& out) -> ExecResult<void> {
      out.push_back(VELK_TRY(execute_create(n->items, std::move(row), w.session, w.params, w.ctx)));
      return {};
    });
  }
  if (const auto* n = plan.as<Merge>()) return merge(w, *n, rows_wanted);
  if (const auto* n = plan.as<Set>()) {
    if (!rows_wanted) {
      if (VELK_TRY(execute_correlated_set(n->items, *n->input, w.session, w.params, w.ctx))) return Rows{};
      const auto* m = n->input->as<Merge>();
      if (m && VELK_TRY(execute_correlated_merge(m->pattern, m->on_match, m->on_create, n->items, *m->input, w.session,
                                                 w.params, w.ctx))) {
        return Rows{};
      }
    }
    return per_row(w, n->input, rows_wanted, [&](Row row, Rows& out) -> ExecResult<void> {
      out.push_back(VELK_TRY(execute_set_clause(n->items, std::move(row), w.session, w.params, w.ctx)));
      return {};
    });
  }
  if (const auto* n = plan.as<Remove>()) {
    return per_row(w, n->input, rows_wanted, [&](Row row, Rows& out) -> ExecResult<void> {
      out.push_back(VELK_TRY(execute_remove(n->items, std::move(row), w.session, w.ctx)));
      return {};
    });
  }
  if (const auto* n = plan.as<Delete>()) {
    return per_row(w, n->input, rows_wanted, [&](Row row, Rows& out) -> ExecResult<void> {
      VELK_TRY(execute_delete(n->exprs, n->detach, row, w.session, w.params, w.ctx));
      out.push_back(std::move(row));
      return {};
    });
  }
  if (const auto* n = plan.as<Foreach>()) {
    Rows rows = VELK_TRY(w.input(n->input));
    for (const Row& row : rows) {
      VELK_TRY(execute_foreach(n->variable, n->list, *n->body, row, w.session, w.params, w.ctx));
    }
    return kept(std::move(rows), rows_wanted);
  }
  // The remaining operators never hold writes below them.
  return read_whole(w, plan);
}

}  // namespace

ExecResult<void> check_deadline(const WriteContext& ctx) {
  if (ctx.limits && ctx.limits->should_stop()) return std::unexpected(ExecError::timeout());
  return {};
}

ExecResult<std::vector<Row>> execute_write(const plan::LogicalPlan& plan, WriterSession& session,
                                           const Params& params, WriteContext& ctx,
                                           const plan::ExecContext& exec_context, bool rows_wanted) {
  Walk w{session, params, ctx, exec_context};
  return dispatch(w, plan, rows_wanted);
}

}  // namespace velk::writer
