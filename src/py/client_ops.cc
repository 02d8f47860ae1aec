#include "py/client_ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <type_traits>
#include <utility>

#include "query/exec/write/unique_node_check.h"
#include "query/run_cypher.h"
#include "storage/snapshot/snapshot.h"

namespace velk::py {

namespace {

OpError storage_failure(const StorageError& e) {
  return OpError{OpError::Class::Runtime, fmt::format("velkdb storage error: {}", e.to_string())};
}

OpError value_failure(std::string message) { return OpError{OpError::Class::Value, std::move(message)}; }

template <class T>
OpResult<T> from_storage(StorageResult<T> r) {
  if (!r) return std::unexpected(storage_failure(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Names of the label's declared properties flagged unique, in declaration
// order.
std::vector<std::string> unique_property_names(const WriterSession& s, const std::string& label) {
  std::vector<std::string> out;
  if (const LabelDef* def = s.manifest().schema.label(label)) {
    for (const PropertyDef& p : def->properties) {
      if (p.unique) out.push_back(p.name);
    }
  }
  return out;
}

// The session interns single labels itself but offers no call for a label
// set; its dictionary is a plain member of the (non-const) session.
CoreResult<uint32_t> intern_label(WriterSession& s, const std::string& name) {
  return const_cast<LabelDict&>(s.label_dict()).intern(name);
}

template <class F>
auto read_op(WriterCell& cell, const CacheSet& cache, F&& read) {
  std::lock_guard guard(cell.mutex);
  const Snapshot snap = query::capture_with_cache(*cell.session, cache);
  return from_storage(read(snap));
}

}  // namespace

void WriterMutex::unlock() {
  {
    std::lock_guard g(m_);
    held_ = false;
  }
  cv_.notify_all();
}

WriterMutex::Ticket WriterMutex::enqueue() {
  std::lock_guard g(m_);
  const Ticket t = next_++;
  waiting_.push_back(t);
  return t;
}

bool WriterMutex::acquire(Ticket ticket) {
  std::unique_lock g(m_);
  while (true) {
    auto it = std::find(waiting_.begin(), waiting_.end(), ticket);
    if (it == waiting_.end()) return false;
    if (!held_ && it == waiting_.begin()) {
      waiting_.pop_front();
      held_ = true;
      return true;
    }
    cv_.wait(g);
  }
}

bool WriterMutex::cancel(Ticket ticket) {
  {
    std::lock_guard g(m_);
    auto it = std::find(waiting_.begin(), waiting_.end(), ticket);
    if (it == waiting_.end()) return false;
    waiting_.erase(it);
  }
  cv_.notify_all();
  return true;
}

OpResult<uint64_t> upsert_node_op(WriterCell& cell, const std::string& label, const NodeId& id,
                                  const NodeWriteRecord& record) {
  std::lock_guard guard(cell.mutex);
  WriterSession& s = *cell.session;
  const std::string labels[] = {label};
  if (auto conflict = writer::check_unique_node_upserts(s, labels, record.properties, id)) {
    return std::unexpected(value_failure(std::move(*conflict)));
  }
  return from_storage(s.upsert_node(label, id, record));
}

OpResult<uint64_t> upsert_node_with_labels_op(WriterCell& cell, const std::vector<std::string>& labels,
                                              const NodeId& id, const NodeWriteRecord& record) {
  std::lock_guard guard(cell.mutex);
  WriterSession& s = *cell.session;
  if (auto conflict = writer::check_unique_node_upserts(s, labels, record.properties, id)) {
    return std::unexpected(value_failure(std::move(*conflict)));
  }
  const uint64_t lsn = VELK_TRY(from_storage(s.take_lsn()));
  std::vector<uint32_t> ids;
  ids.reserve(labels.size());
  for (const std::string& name : labels) {
    auto interned = intern_label(s, name);
    if (!interned) return std::unexpected(storage_failure(StorageError(interned.error())));
    ids.push_back(*interned);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  NodeWriteRecord rec{record.properties, record.schema_version, ids};
  SharedBytes payload = VELK_TRY(from_storage(rec.to_json()));
  VELK_TRY(from_storage(s.stage(MemKey::node(id), WalOp::upsert(std::move(payload)), lsn)));
  std::vector<std::string> names;
  for (uint32_t l : ids) {
    if (auto n = s.label_dict().name(l)) names.emplace_back(*n);
  }
  s.unique_index()->insert_node(id, names, rec.properties);
  return lsn;
}

OpResult<uint64_t> tombstone_node_op(WriterCell& cell, const NodeId& id) {
  std::lock_guard guard(cell.mutex);
  return from_storage(cell.session->tombstone_node(id));
}

OpResult<uint64_t> upsert_edge_op(WriterCell& cell, const std::string& edge_type, const NodeId& src,
                                  const NodeId& dst, const PropertyMap& properties) {
  std::lock_guard guard(cell.mutex);
  return from_storage(cell.session->upsert_edge(edge_type, src, dst, properties, 0));
}

OpResult<uint64_t> tombstone_edge_op(WriterCell& cell, const std::string& edge_type, const NodeId& src,
                                     const NodeId& dst) {
  std::lock_guard guard(cell.mutex);
  return from_storage(cell.session->tombstone_edge(edge_type, src, dst));
}

OpResult<uint64_t> merge_nodes_op(WriterCell& cell, const std::string& label, const std::vector<NodeRow>& rows) {
  std::lock_guard guard(cell.mutex);
  WriterSession& s = *cell.session;
  const std::vector<std::string> unique = unique_property_names(s, label);
  const std::string labels[] = {label};
  // (property, debug text of the value) -> the row id that holds it.
  std::map<std::pair<std::string, std::string>, NodeId> seen;
  NodeWriteRecord rec;
  for (const NodeRow& row : rows) {
    rec.properties = row.properties;
    if (auto conflict = writer::check_unique_node_upserts(s, labels, rec.properties, row.id)) {
      return std::unexpected(value_failure(std::move(*conflict)));
    }
    for (const std::string& name : unique) {
      const Value* v = rec.properties.get(name);
      if (v == nullptr) continue;
      std::string shown = v->fmt_debug();
      auto [it, inserted] = seen.try_emplace({name, shown}, row.id);
      if (!inserted) {
        NodeId before = std::exchange(it->second, row.id);
        if (before != row.id) {
          return std::unexpected(value_failure(fmt::format(
              "{}.{} = {} appears on two ids in the same merge_nodes batch (unique constraint)", label, name,
              shown)));
        }
      }
    }
    VELK_TRY(from_storage(s.upsert_node(label, row.id, rec)));
  }
  return static_cast<uint64_t>(rows.size());
}

OpResult<uint64_t> merge_edges_op(WriterCell& cell, const std::string& edge_type, const std::vector<EdgeRow>& rows) {
  std::lock_guard guard(cell.mutex);
  WriterSession& s = *cell.session;
  for (const EdgeRow& row : rows) {
    VELK_TRY(from_storage(s.upsert_edge(edge_type, row.src, row.dst, row.properties, 0)));
  }
  return static_cast<uint64_t>(rows.size());
}

OpResult<std::optional<uint64_t>> commit_op(WriterCell& cell) {
  std::lock_guard guard(cell.mutex);
  auto receipt = cell.session->commit_batch();
  if (!receipt) return std::unexpected(storage_failure(receipt.error()));
  if (!*receipt) return std::optional<uint64_t>();
  return std::optional<uint64_t>((*receipt)->last_lsn);
}

OpResult<void> flush_op(WriterCell& cell) {
  std::lock_guard guard(cell.mutex);
  // The session's current manifest holds the schema a snapshot would see.
  const Schema schema = cell.session->manifest().schema;
  auto flushed = cell.session->flush(schema);
  if (!flushed) return std::unexpected(storage_failure(flushed.error()));
  return {};
}

OpResult<std::optional<StoredNode>> lookup_node_op(WriterCell& cell, const CacheSet& cache, const std::string& label,
                                                   const NodeId& id) {
  return read_op(cell, cache, [&](const Snapshot& snap) { return snap.lookup_node(label, id); });
}

OpResult<std::vector<EdgeRecord>> edges_op(WriterCell& cell, const CacheSet& cache, const std::string& edge_type,
                                           const NodeId& node, EdgeDirection direction) {
  return read_op(cell, cache, [&](const Snapshot& snap) { return snap.edges(edge_type, node, direction); });
}

OpResult<std::vector<StoredNode>> scan_label_op(WriterCell& cell, const CacheSet& cache, const std::string& label) {
  return read_op(cell, cache, [&](const Snapshot& snap) { return snap.scan_label(label); });
}

OpResult<std::vector<EdgeRecord>> scan_edge_type_op(WriterCell& cell, const CacheSet& cache,
                                                    const std::string& edge_type) {
  return read_op(cell, cache, [&](const Snapshot& snap) { return snap.scan_edge_type(edge_type); });
}

}  // namespace velk::py
