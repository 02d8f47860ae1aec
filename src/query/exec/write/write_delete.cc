#include <fmt/format.h>

#include <utility>
#include <vector>

#include "query/exec/eval.h"
#include "query/exec/write/write_lookup.h"
#include "query/exec/write/writer.h"
#include "storage/snapshot/snapshot.h"

namespace velk::writer {

namespace {

constexpr size_t kDeadlineEvery = 1024;

ExecResult<void> delete_node(const NodeId& id, bool detach, WriterSession& session, WriteContext& ctx) {
  for (const std::string& type : edge_type_names(session)) {
    VELK_TRY(check_deadline(ctx));
    Snapshot snap = Snapshot::capture_for_write(session);
    // The table-and-memtable read: it also sees what this statement staged.
    auto out = VELK_TRY(snap.edge_lookup_via_sst(type, id, EdgeDirection::Outgoing));
    if (!detach) {
      bool found = !out.empty();
      if (!found) found = !VELK_TRY(snap.edge_lookup_via_sst(type, id, EdgeDirection::Incoming)).empty();
      if (found) {
        return std::unexpected(ExecError::runtime(fmt::format(
            "cannot DELETE a node that still has relationships (found {}); use DETACH DELETE to remove the node and "
            "its relationships",
            type)));
      }
      continue;
    }
    auto in = VELK_TRY(snap.edge_lookup_via_sst(type, id, EdgeDirection::Incoming));
    std::vector<std::pair<NodeId, NodeId>> pairs;
    pairs.reserve(out.size() + in.size());
    for (const EdgeRecord& e : out) pairs.emplace_back(e.src, e.dst);
    for (const EdgeRecord& e : in) pairs.emplace_back(e.src, e.dst);
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (i % kDeadlineEvery == 0) VELK_TRY(check_deadline(ctx));
      VELK_TRY(session.tombstone_edge(type, pairs[i].first, pairs[i].second));
      ++ctx.relationships_deleted;
    }
  }
  // tombstone_node also releases the node's unique keys.
  VELK_TRY(session.tombstone_node(id));
  ++ctx.nodes_deleted;
  return {};
}

}  // namespace

ExecResult<void> execute_delete(std::span<const ast::Expr> targets, bool detach, const Row& row,
                                WriterSession& session, const Params& params, WriteContext& ctx) {
  for (const ast::Expr& target : targets) {
    auto value = exec::expr::evaluate(target, row, params);
    if (!value) return std::unexpected(ExecError(std::move(value.error())));
    if (value->is_null()) continue;
    if (const RelValue* rel = value->as_rel()) {
      VELK_TRY(session.tombstone_edge(rel->edge_type, rel->src, rel->dst));
      ++ctx.relationships_deleted;
    } else if (const NodeValue* node = value->as_node()) {
      VELK_TRY(delete_node(node->id, detach, session, ctx));
    } else {
      return std::unexpected(ExecError::runtime(
          fmt::format("DELETE target must be a Node, Relationship or NULL, got {}", value->type_name())));
    }
  }
  return {};
}

}  // namespace velk::writer
