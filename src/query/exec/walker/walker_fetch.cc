#include "query/exec/walker/walker_fetch.h"

#include "core/profile.h"
#include "storage/snapshot/node_liveness.h"

namespace velk::exec::walker {

namespace {

ExecResult<std::vector<EdgeRecord>> one_direction(const NodeId& node, const std::string& type, const Snapshot& snap,
                                                  EdgeDirection d, RelReadMode mode) {
  switch (mode) {
    case RelReadMode::Full: {
      auto r = snap.edge_lookup_via_sst(type, node, d);
      if (!r) return std::unexpected(ExecError(std::move(r).error()));
      return std::move(*r);
    }
    // Nothing reads the relationship's properties: the partners alone are
    // read, no payload is decoded.
    case RelReadMode::Endpoints:
    case RelReadMode::Identity:
      return partner_edges(node, type, snap, d == EdgeDirection::Outgoing ? plan::kOutgoing : plan::kIncoming);
  }
  return std::vector<EdgeRecord>{};
}

}  // namespace

RelReadMode rel_read_mode(const plan::ExecContext& context, const std::optional<std::string>& rel_var,
                          bool binds_path) {
  if (binds_path) return RelReadMode::Full;
  if (!rel_var) return RelReadMode::Endpoints;
  if (context.referenced_variables_off.contains(*rel_var)) return RelReadMode::Full;
  if (context.referenced_variables_on.contains(*rel_var)) return RelReadMode::Identity;
  return RelReadMode::Endpoints;
}

ExecResult<std::vector<EdgeRecord>> fetch_edges_of_type(const NodeId& node, const std::string& type,
                                                        const Snapshot& snap, Direction direction, RelReadMode mode) {
  if (direction == plan::kOutgoing) return one_direction(node, type, snap, EdgeDirection::Outgoing, mode);
  if (direction == plan::kIncoming) return one_direction(node, type, snap, EdgeDirection::Incoming, mode);
  auto out = VELK_TRY(one_direction(node, type, snap, EdgeDirection::Outgoing, mode));
  auto in = VELK_TRY(one_direction(node, type, snap, EdgeDirection::Incoming, mode));
  // A self-loop was already returned by the outgoing list.
  for (auto& e : in) {
    if (e.src != e.dst) out.push_back(std::move(e));
  }
  return out;
}

ExecResult<std::vector<EdgeRecord>> fetch_node_edges(const NodeId& node, std::span<const std::string> types,
                                                     const Snapshot& snap, Direction direction, RelReadMode mode) {
  if (types.size() == 1) return fetch_edges_of_type(node, types[0], snap, direction, mode);
  std::vector<EdgeRecord> out;
  for (const auto& t : types) {
    auto part = VELK_TRY(fetch_edges_of_type(node, t, snap, direction, mode));
    if (out.empty()) {
      out = std::move(part);
    } else {
      for (auto& e : part) out.push_back(std::move(e));
    }
  }
  return out;
}

ExecResult<std::vector<EdgeRecord>> partner_edges(const NodeId& node, const std::string& type, const Snapshot& snap,
                                                  Direction direction) {
  const bool out = direction == plan::kOutgoing;
  auto partners = snap.sorted_partners(node, type, out ? EdgeDirection::Outgoing : EdgeDirection::Incoming, true);
  if (!partners) return std::unexpected(ExecError(std::move(partners).error()));
  std::vector<EdgeRecord> edges;
  edges.reserve(partners->size());
  for (const NodeId& p : *partners) {
    edges.push_back(EdgeRecord{type, out ? node : p, out ? p : node, {}, 0});
  }
  return edges;
}

ExecResult<std::optional<EdgeRecord>> lookup_edge_between(const std::string& type, const NodeId& src,
                                                          const NodeId& dst, const Snapshot& snap, RelReadMode mode) {
  if (mode == RelReadMode::Full) {
    auto r = snap.lookup_edge(type, src, dst);
    if (!r) return std::unexpected(ExecError(std::move(r).error()));
    return std::move(*r);
  }
  auto exists = snap.edge_point_lookup(type, src, dst);
  if (!exists) return std::unexpected(ExecError(std::move(exists).error()));
  if (!*exists) return std::optional<EdgeRecord>();
  return std::optional<EdgeRecord>(EdgeRecord{type, src, dst, {}, 0});
}

ExecResult<std::vector<EdgeRecord>> fetch_edges_to_target(const NodeId& node, const NodeId& target,
                                                          std::span<const std::string> types, const Snapshot& snap,
                                                          Direction direction, RelReadMode mode) {
  std::vector<EdgeRecord> out;
  for (const auto& t : types) {
    if (direction != plan::kIncoming) {
      if (auto e = VELK_TRY(lookup_edge_between(t, node, target, snap, mode))) out.push_back(std::move(*e));
    }
    if (direction == plan::kIncoming || (direction == plan::kEither && node != target)) {
      if (auto e = VELK_TRY(lookup_edge_between(t, target, node, snap, mode))) out.push_back(std::move(*e));
    }
  }
  return out;
}

ExecResult<std::optional<LabelAnswer>> check_endpoint_labels(std::span<const std::string> labels,
                                                             std::span<const NodeId> ids, const Snapshot& snap,
                                                             bool labels_only) {
  if (ids.empty()) {
    if (labels_only) return std::optional<LabelAnswer>(LabelAnswer{});
    return std::optional<LabelAnswer>();
  }
  const std::string_view first = labels.empty() ? std::string_view() : std::string_view(labels.front());
  if (!labels_only) {
    profile::record("walker::far_ends_read_whole", 0);
    auto warmed = snap.batch_lookup_nodes(first, ids);
    if (!warmed) return std::unexpected(ExecError(std::move(warmed).error()));
    return std::optional<LabelAnswer>();
  }
  std::vector<bool> flags;
  auto membership = snap.batch_label_membership(labels, ids);
  if (!membership) return std::unexpected(ExecError(std::move(membership).error()));
  if (*membership) {
    flags = std::move(**membership);
  } else if (snap.reader_cache_limits().simple_expand) {
    // The labels alone answer: no record is decoded for its properties.
    flags.reserve(ids.size());
    for (const NodeId& id : ids) {
      auto n = snap.lookup_node_labels(id);
      if (!n) return std::unexpected(ExecError(std::move(n).error()));
      bool all = n->has_value();
      for (const auto& l : labels) all = all && (*n)->has_label(l);
      flags.push_back(all);
    }
  } else {
    auto nodes = table_reads::lookup_nodes_labels(snap, ids);
    if (!nodes) return std::unexpected(ExecError(std::move(nodes).error()));
    flags.reserve(ids.size());
    for (const auto& n : *nodes) {
      bool all = n.has_value();
      for (const auto& l : labels) all = all && n->has_label(l);
      flags.push_back(all);
    }
  }
  if (flags.size() != ids.size()) {
    return std::unexpected(ExecError::runtime("batched endpoint membership returned a misaligned result"));
  }
  LabelAnswer answer;
  answer.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) answer.emplace(ids[i], flags[i]);
  return std::optional<LabelAnswer>(std::move(answer));
}

ExecResult<void> check_far_ends_by_id(std::span<const std::string> labels, std::span<const NodeId> ids,
                                      const Snapshot& snap, NodeIdMap<bool>& live,
                                      NodeIdMap<std::optional<StoredNode>>& labelled) {
  if (ids.empty() || snap.reader_cache_limits().simple_expand) return {};
  if (labels.empty()) {
    auto flags = table_reads::nodes_live_with_label(snap, ids, std::string_view());
    if (!flags) return std::unexpected(ExecError(std::move(flags).error()));
    if (flags->size() != ids.size()) {
      return std::unexpected(ExecError::runtime("batched endpoint liveness returned a misaligned result"));
    }
    live.reserve(live.size() + ids.size());
    for (size_t i = 0; i < ids.size(); ++i) live.emplace(ids[i], (*flags)[i] != 0);
    return {};
  }
  auto nodes = table_reads::lookup_nodes_labels(snap, ids);
  if (!nodes) return std::unexpected(ExecError(std::move(nodes).error()));
  if (nodes->size() != ids.size()) {
    return std::unexpected(ExecError::runtime("batched endpoint labels returned a misaligned result"));
  }
  labelled.reserve(labelled.size() + ids.size());
  for (size_t i = 0; i < ids.size(); ++i) labelled.emplace(ids[i], std::move((*nodes)[i]));
  return {};
}

}  // namespace velk::exec::walker
