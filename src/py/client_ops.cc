#include "py/client_ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/env.h"
#include "core/free_memory.h"
#include "core/profile.h"
#include "query/exec/write/unique_node_check.h"
#include "query/run_cypher.h"
#include "storage/cache/level0_depth.h"
#include "storage/lsm/compaction_due.h"
#include "storage/lsm/compaction_executor.h"
#include "storage/lsm/flush_driver.h"
#include "storage/lsm_base/compaction_settings.h"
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

// Whether a unique constraint over several properties names the label.
bool composite_unique_on(const WriterSession& s, const std::string& label) {
  return std::ranges::any_of(s.manifest().schema.constraints, [&](const Constraint& c) {
    return c.kind == ConstraintKind::Unique && c.properties.size() >= 2 && c.label == label;
  });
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

OpError pass_cancelled() { return OpError{OpError::Class::Runtime, "compaction pass cancelled"}; }

// Takes `mutex` for a compaction pass (with the caller's ticket, else a new
// one); false when the pass was cancelled first.
bool take_for_pass(WriterMutex& mutex, std::optional<WriterMutex::Ticket> ticket, PassCancel* cancel) {
  const WriterMutex::Ticket t = ticket ? *ticket : mutex.enqueue();
  if (cancel == nullptr) return mutex.acquire(t);
  return cancel->wait(mutex, t);
}

// Test hooks, so that a test can act at a known point of a pass: with the
// variable `var` naming a file, the pass creates "<file>.waiting" and waits
// until the file is removed. VELKDB_TEST_COMPACTION_PAUSE stops a pass whose
// prepare is done, before it asks for the writer mutex again;
// VELKDB_TEST_COMPACTION_INSTALL_PAUSE one that holds it for its install.
void pause_for_testing(const char* var) {
  const auto file = env::get(var);
  if (!file || file->empty()) return;
  std::error_code ec;
  std::ofstream(*file + ".waiting").close();
  while (std::filesystem::exists(*file, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

void PassCancel::cancel() {
  std::lock_guard g(m_);
  if (installing_ || cancelled_) return;
  cancelled_ = true;
  if (waiting_on_ != nullptr) waiting_on_->cancel(ticket_);
}

bool PassCancel::wait(WriterMutex& mutex, WriterMutex::Ticket ticket) {
  {
    std::lock_guard g(m_);
    if (cancelled_) {
      mutex.cancel(ticket);
      return false;
    }
    waiting_on_ = &mutex;
    ticket_ = ticket;
  }
  const bool got = mutex.acquire(ticket);
  std::lock_guard g(m_);
  waiting_on_ = nullptr;
  if (got && cancelled_) {  // granted just as the cancel came
    mutex.unlock();
    return false;
  }
  return got;
}

bool PassCancel::begin_install() {
  std::lock_guard g(m_);
  if (cancelled_) return false;
  installing_ = true;
  return true;
}

bool PassCancel::cancelled() const {
  std::lock_guard g(m_);
  return cancelled_;
}

void WriterMutex::unlock() {
  {
    std::lock_guard g(m_);
    held_ = false;
  }
  cv_.notify_all();
}

bool WriterMutex::try_lock() {
  std::lock_guard g(m_);
  if (held_ || !waiting_.empty()) return false;
  held_ = true;
  return true;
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

OpResult<uint64_t> merge_nodes_op(WriterCell& cell, const std::string& label, const std::vector<NodeRow>& rows,
                                  bool row_by_row) {
  std::lock_guard guard(cell.mutex);
  WriterSession& s = *cell.session;
  const std::vector<std::string> unique = unique_property_names(s, label);
  if (!row_by_row && unique.empty() && !composite_unique_on(s, label)) {
    // No row can fail a unique check: the rows are staged together.
    VELK_TRY(from_storage(s.upsert_nodes(
        label, rows.size(), [&](size_t i) -> const NodeId& { return rows[i].id; },
        [&](size_t i) -> const PropertyMap& { return rows[i].properties; })));
    return static_cast<uint64_t>(rows.size());
  }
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
  s.reserve_staged(rows.size());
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
  {
    std::lock_guard guard(cell.mutex);
    // The session's current manifest holds the schema a snapshot would see.
    const Schema schema = cell.session->manifest().schema;
    auto flushed = cell.session->flush(schema);
    if (!flushed) return std::unexpected(storage_failure(flushed.error()));
  }
  // Outside the writer mutex, and off the caller's time: neither other
  // writers nor the caller need wait for it.
  release_free_memory_soon();
  return {};
}

OpResult<CompactionReport> compact_pass(WriterCell& cell, CompactionLock& compaction_lock,
                                        std::optional<WriterMutex::Ticket> lock_ticket, runtime::Runtime* rt,
                                        PassCancel* cancel) {
  if (!take_for_pass(compaction_lock, lock_ticket, cancel)) return std::unexpected(pass_cancelled());
  std::lock_guard pass_guard(compaction_lock, std::adopt_lock);

  std::optional<CompactionBasis> basis;
  StoreHandle store;
  {
    if (!take_for_pass(cell.mutex, std::nullopt, cancel)) return std::unexpected(pass_cancelled());
    std::lock_guard guard(cell.mutex, std::adopt_lock);
    basis.emplace(cell.session->compaction_basis());
    store = cell.session->store();
  }
  CompactionReport report;
  report.manifest_version_before = basis->manifest().version;
  report.l0_before = level0_depth(basis->manifest());

  if (!compaction_due(basis->manifest(), compaction_base_bytes(), compaction_level_ratio())) {
    if (!take_for_pass(cell.mutex, std::nullopt, cancel)) return std::unexpected(pass_cancelled());
    std::lock_guard guard(cell.mutex, std::adopt_lock);
    report.manifest_version_after = cell.session->manifest().version;
    report.l0_after = cell.session->l0_depth();
    return report;
  }

  if (cancel != nullptr && cancel->cancelled()) return std::unexpected(pass_cancelled());
  const Schema schema = basis->manifest().schema;
  auto prepared = execute_compaction(*basis, CompactionContext{store, rt}, schema, compaction_base_bytes(),
                                     compaction_level_ratio());
  if (!prepared) return std::unexpected(storage_failure(prepared.error()));
  pause_for_testing("VELKDB_TEST_COMPACTION_PAUSE");

  // A pass cancelled before its install takes back what it wrote.
  auto cancelled = [&] {
    delete_unpublished(*store.store, prepared->written);
    return std::unexpected(pass_cancelled());
  };
  // Lets operations queued meanwhile take their turn before the install.
  std::this_thread::yield();
  if (!take_for_pass(cell.mutex, std::nullopt, cancel)) return cancelled();
  std::lock_guard guard(cell.mutex, std::adopt_lock);
  // From here the install runs to its end, publish included.
  if (cancel != nullptr && !cancel->begin_install()) return cancelled();
  pause_for_testing("VELKDB_TEST_COMPACTION_INSTALL_PAUSE");
  auto outcome = cell.session->install_compaction(std::move(*prepared));
  if (!outcome) return std::unexpected(storage_failure(outcome.error()));
  report.manifest_version_after = outcome->manifest.manifest.version;
  report.l0_after = cell.session->l0_depth();
  report.source_ssts_removed = outcome->source_ssts_removed;
  report.new_ssts_written = outcome->new_ssts_written;
  report.bloom_sidecars_written = outcome->bloom_sidecars_written;
  report.applied = report.source_ssts_removed != 0;
  return report;
}

OpResult<std::optional<StoredNode>> lookup_node_op(WriterCell& cell, const CacheSet& cache, const std::string& label,
                                                   const NodeId& id) {
  return read_op(cell, cache, [&](const Snapshot& snap) { return snap.lookup_node(label, id); });
}

OpResult<std::vector<EdgeRecord>> edges_op(WriterCell& cell, const CacheSet& cache, const std::string& edge_type,
                                           const NodeId& node, EdgeDirection direction) {
  return read_op(cell, cache, [&](const Snapshot& snap) { return snap.edges(edge_type, node, direction); });
}

void free_on_pool(runtime::Runtime& rt, std::vector<StoredNode>&& nodes) {
  if (nodes.size() < 1024) return;
  rt.spawn([dead = std::move(nodes)] {});
}

OpResult<std::vector<StoredNode>> scan_label_op(WriterCell& cell, const CacheSet& cache, const std::string& label,
                                                const runtime::QueryContext* ctx) {
  return read_op(cell, cache, [&](const Snapshot& snap) { return snap.scan_label(label, ctx); });
}

OpResult<void> scan_label_windows_op(WriterCell& cell, const CacheSet& cache, const std::string& label,
                                     const runtime::QueryContext* ctx,
                                     const std::function<bool(std::vector<StoredNode>&&)>& each,
                                     const std::function<void()>& restart) {
  const Snapshot::NodeWindowSink sink{each, restart};
  return read_op(cell, cache, [&](const Snapshot& snap) { return snap.scan_label_windows(label, ctx, sink); });
}

OpResult<std::unique_ptr<NodeColumnPieces>> scan_label_columns_op(WriterCell& cell, const CacheSet& cache,
                                                                  const std::string& label,
                                                                  const runtime::QueryContext* ctx) {
  return read_op(cell, cache, [&](const Snapshot& snap) { return snap.scan_label_columns(label, ctx); });
}

OpResult<std::vector<EdgeRecord>> scan_edge_type_op(WriterCell& cell, const CacheSet& cache,
                                                    const std::string& edge_type, const runtime::QueryContext* ctx) {
  return read_op(cell, cache, [&](const Snapshot& snap) { return snap.scan_edge_type(edge_type, ctx); });
}

}  // namespace velk::py
