#include "query/exec/write/write_staging.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace velk::writer {

StorageResult<uint32_t> intern_label(WriterSession& session, std::string_view name) {
  // The session hands out its dictionary read-only; staging under the
  // writer mutex is the one place that adds names.
  auto id = const_cast<LabelDict&>(session.label_dict()).intern(name);
  if (!id) return std::unexpected(StorageError(id.error()));
  return *id;
}

StorageResult<uint64_t> stage_node_write(WriterSession& session, std::span<const std::string> labels, const NodeId& id,
                                         const PropertyMap& properties, UniqueKeys keys) {
  const uint64_t lsn = VELK_TRY(session.take_lsn());
  NodeWriteRecord record{properties, 1, {}};
  record.labels.reserve(labels.size());
  for (const std::string& label : labels) record.labels.push_back(VELK_TRY(intern_label(session, label)));
  std::sort(record.labels.begin(), record.labels.end());
  record.labels.erase(std::unique(record.labels.begin(), record.labels.end()), record.labels.end());
  SharedBytes payload = VELK_TRY(record.to_json());
  VELK_TRY(session.stage(MemKey::node(id), WalOp::upsert(std::move(payload)), lsn));
  if (keys == UniqueKeys::Unchanged) return lsn;
  std::vector<std::string> names;
  names.reserve(record.labels.size());
  for (uint32_t l : record.labels) {
    if (auto n = session.label_dict().name(l)) names.emplace_back(*n);
  }
  // Each table drops the node's old key (a label the node lost keeps none)
  // and registers the one it holds now.
  if (keys == UniqueKeys::NewNode) {
    session.unique_index()->insert_new_node(id, names, record.properties);
  } else {
    session.unique_index()->insert_node(id, names, record.properties);
  }
  return lsn;
}

StorageResult<uint64_t> stage_edge_write(WriterSession& session, std::string_view edge_type, const NodeId& src,
                                         const NodeId& dst, const PropertyMap& properties) {
  return session.upsert_edge(edge_type, src, dst, properties, 1);
}

ExecResult<void> refresh_staged_target(const WriterSession& session, Row& row, const std::string& name) {
  const RuntimeValue* bound = row.get(name);
  if (!bound) return {};
  auto deleted = [&] {
    return std::unexpected(ExecError::runtime(fmt::format("SET target `{}` was deleted earlier in this transaction", name)));
  };
  if (const NodeValue* node = bound->as_node()) {
    auto staged = VELK_TRY(session.staged_node(node->id));
    if (staged.deleted()) return deleted();
    if (staged.present()) replace_node_in_row(row, node_value_from_staged(*staged.value));
    return {};
  }
  if (const RelValue* rel = bound->as_rel()) {
    auto staged = VELK_TRY(session.staged_edge(rel->edge_type, rel->src, rel->dst));
    if (staged.deleted()) return deleted();
    if (staged.present()) replace_rel_in_row(row, rel_value_from_staged(*staged.value));
  }
  return {};
}

}  // namespace velk::writer
