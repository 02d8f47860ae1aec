#include "query/exec/write/write_staging.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "storage/record/write_record.h"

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
  // Every node write of a bulk statement passes here: the label ids and the
  // record are built in scratch kept by the thread, and the record is framed
  // into the batch straight from it.
  thread_local std::vector<uint32_t> ids;
  thread_local std::string record;
  ids.clear();
  // Whether the names as given are already in id order, so the unique index
  // can take them as they are.
  bool in_id_order = true;
  for (const std::string& label : labels) {
    const uint32_t l = VELK_TRY(intern_label(session, label));
    in_id_order = in_id_order && (ids.empty() || ids.back() < l);
    ids.push_back(l);
  }
  if (!in_id_order) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
  VELK_TRY(write_node_record(properties, 1, ids, record));
  auto staged = session.stage(MemKey::node(id), std::optional<std::string_view>(record), lsn);
  release_large_scratch(record);
  VELK_TRY(std::move(staged));
  if (keys == UniqueKeys::Unchanged) return lsn;
  std::vector<std::string> names;
  if (!in_id_order) {
    names.reserve(ids.size());
    for (uint32_t l : ids) {
      if (auto n = session.label_dict().name(l)) names.emplace_back(*n);
    }
  }
  const std::span<const std::string> held = in_id_order ? labels : std::span<const std::string>(names);
  // Each table drops the node's old key (a label the node lost keeps none)
  // and registers the one it holds now.
  if (keys == UniqueKeys::NewNode) {
    session.unique_index()->insert_new_node(id, held, properties);
  } else {
    session.unique_index()->insert_node(id, held, properties);
  }
  return lsn;
}

StorageResult<uint64_t> stage_node_record(WriterSession& session, const NodeId& id, std::string_view record) {
  const uint64_t lsn = VELK_TRY(session.take_lsn());
  VELK_TRY(session.stage(MemKey::node(id), std::optional<std::string_view>(record), lsn));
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
