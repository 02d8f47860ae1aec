#pragma once

// The write operators of Cypher (CREATE, MERGE, SET, REMOVE, DELETE,
// FOREACH) and the walk of a write plan. Every operator stages whole
// entities in the writer session after the schema checks; nothing is
// durable until the caller commits the session's batch.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "query/exec/write/write_context.h"
#include "query/exec/write/write_values.h"
#include "query/plan/analyses.h"
#include "query/plan/logical_plan.h"
#include "storage/session/writer_session.h"

namespace velk::writer {

// A row's share of a prepared MERGE batch (write_merge_batch.h).
struct MergeBatchRow;

// ---- per-row operators ----

// Every label and relationship type the pattern names is non-empty.
ExecResult<void> check_pattern_names(std::span<const plan::CreateItem> pattern);

// Creates the pattern's nodes and relationships; returns the row with the
// new bindings.
ExecResult<Row> execute_create(std::span<const plan::CreateItem> pattern, Row row, WriterSession& session,
                               const Params& params, WriteContext& ctx);

// A node CREATE would write for `item`: evaluated and checked against the
// schema, not yet staged. The caller stages `properties` under `labels`
// (sorted, distinct) and counts the node.
struct PendingNode {
  NodeId id;
  std::vector<std::string> labels;
  PropertyMap properties;
  ValueMap runtime;  // the evaluated values, as CREATE binds them
  bool generated_id = false;  // not given by `_id`
};
// A unique key the caller already knows no node holds: its probe is
// skipped (the bulk MERGE learns that from one batched probe).
struct KnownFreeKey {
  std::string_view label;
  std::string_view property;
};
ExecResult<PendingNode> prepare_created_node(const plan::CreateItem::Node& item, const Row& row,
                                             WriterSession& session, const Params& params,
                                             const KnownFreeKey* known_free = nullptr);

// Stages tombstones for the nodes and relationships the targets yield.
ExecResult<void> execute_delete(std::span<const ast::Expr> targets, bool detach, const Row& row,
                                WriterSession& session, const Params& params, WriteContext& ctx);

ExecResult<Row> execute_remove(std::span<const plan::RemoveItem> items, Row row, WriterSession& session,
                               WriteContext& ctx);

// One SET item; `execute_set_clause` threads the row through all items.
ExecResult<Row> execute_set(const plan::SetItem& item, Row row, WriterSession& session, const Params& params,
                            WriteContext& ctx);
ExecResult<Row> execute_set_clause(std::span<const plan::SetItem> items, Row row, WriterSession& session,
                                   const Params& params, WriteContext& ctx);
// Runs SET items that each assign one property of the node bound to
// `variable` (every item must), with the checks of `execute_set`, on
// `properties` (the node's current properties) and on the row's binding;
// stages nothing, so that the caller writes the node once after them.
// With `row_current` false the row's binding is brought up to date only
// before a value that reads the row, and may be stale at the end (for a
// caller that drops the row). With `sole_binding` (no other binding of
// the row holds the node) only a value reading `variable` asks for that.
ExecResult<void> set_node_properties(std::span<const plan::SetItem> items, const std::string& variable, Row& row,
                                     PropertyMap& properties, WriterSession& session, const Params& params,
                                     WriteContext& ctx, bool row_current = true, bool sole_binding = false);
// Whether any item's value can read a binding of the row.
bool set_items_read_row(std::span<const plan::SetItem> items);
// Whether any item's value can read the binding `variable`.
bool set_items_read_variable(std::span<const plan::SetItem> items, std::string_view variable);
// SET target = expr (`replace`) or SET target += expr.
ExecResult<Row> execute_set_map(const std::string& target, bool replace, const ast::Expr& expr, Row row,
                                WriterSession& session, const Params& params, WriteContext& ctx);

ExecResult<void> execute_foreach(const std::string& variable, const ast::Expr& list, const plan::LogicalPlan& body,
                                 const Row& row, WriterSession& session, const Params& params, WriteContext& ctx);
// Runs a write-only sub-plan for one row; read operators are refused.
ExecResult<std::vector<Row>> execute_foreach_body(const plan::LogicalPlan& body, const Row& row,
                                                  WriterSession& session, const Params& params, WriteContext& ctx);

// The rows the pattern matches for this row (never writes). With `batch`,
// the row's prepared key and answers stand in for the storage reads.
ExecResult<std::vector<Row>> execute_merge(std::span<const plan::CreateItem> pattern, const Row& row,
                                           const WriterSession& session, const Params& params,
                                           const MergeBatchRow* batch = nullptr);
// Matches, or creates the whole pattern, then applies ON MATCH / ON CREATE.
ExecResult<std::vector<Row>> execute_merge_clause(std::span<const plan::CreateItem> pattern,
                                                  std::span<const plan::SetItem> on_match,
                                                  std::span<const plan::SetItem> on_create, const Row& row,
                                                  WriterSession& session, const Params& params, WriteContext& ctx,
                                                  const MergeBatchRow* batch = nullptr);

// ---- the plan walk ----

// Runs a plan holding write operators; read-only sub-trees go whole to the
// read executor over a snapshot that sees the staged writes. With
// `rows_wanted` false the write operators return no rows.
ExecResult<std::vector<Row>> execute_write(const plan::LogicalPlan& plan, WriterSession& session,
                                           const Params& params, WriteContext& ctx,
                                           const plan::ExecContext& exec_context, bool rows_wanted = true);

// Timeout once the statement's deadline has been reached.
ExecResult<void> check_deadline(const WriteContext& ctx);

}  // namespace velk::writer
