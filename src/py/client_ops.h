#pragma once

// The engine operations behind the Client's staging, commit, compaction and
// read methods. They touch no Python object: the method bodies convert the
// arguments first, run one of these on a runtime and convert the result.
// Each takes the client's writer mutex for its whole run, except the
// compaction pass, which holds it only briefly.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "core/runtime/runtime.h"
#include "storage/cache/cache_set.h"
#include "query/statement_cache.h"
#include "storage/session/writer_session.h"
#include "storage/record/property_columns.h"
#include "storage/record/read_types.h"
#include "storage/record/value.h"
#include "storage/record/write_record.h"

namespace velk::py {

// The client's writer mutex: first come, first served, so operations of one
// client run in the order they were issued. A waiter holds a ticket from the
// moment it is issued; a ticket given up before its turn never runs.
class WriterMutex {
 public:
  using Ticket = uint64_t;

  // Blocks until this caller holds the mutex (BasicLockable).
  void lock() { acquire(enqueue()); }
  void unlock();
  // Takes the mutex when it is free and nobody queues for it; never waits.
  bool try_lock();

  // Joins the queue without waiting.
  Ticket enqueue();
  // Waits for the ticket's turn and takes the mutex; false when the ticket
  // was cancelled before its turn came.
  bool acquire(Ticket ticket);
  // Withdraws a ticket that has not yet taken the mutex; false when it
  // already has (or is unknown).
  bool cancel(Ticket ticket);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
  Ticket next_ = 1;
  std::deque<Ticket> waiting_;
};

// The client's compaction lock is the same kind of queue: passes run in the
// order they were started, and a waiting one can be withdrawn.
using CompactionLock = WriterMutex;

// The client's writer mutex and the session it guards.
struct WriterCell {
  WriterMutex mutex;
  std::unique_ptr<WriterSession> session;
  // Statistics and plans of the session's recent statements; guarded by
  // `mutex` like the session.
  query::StatementCache statements;
};

// A failure to raise as a Python exception of the given class.
struct OpError {
  enum class Class { Value, Runtime };
  Class cls = Class::Runtime;
  std::string message;
};

template <class T>
using OpResult = std::expected<T, OpError>;

struct NodeRow {
  NodeId id;
  PropertyMap properties;
};
struct EdgeRow {
  NodeId src;
  NodeId dst;
  PropertyMap properties;
};

// Staging: the LSN used, or the failure. Nothing is durable until commit.
OpResult<uint64_t> upsert_node_op(WriterCell& cell, const std::string& label, const NodeId& id,
                                  const NodeWriteRecord& record);
OpResult<uint64_t> upsert_node_with_labels_op(WriterCell& cell, const std::vector<std::string>& labels,
                                              const NodeId& id, const NodeWriteRecord& record);
OpResult<uint64_t> tombstone_node_op(WriterCell& cell, const NodeId& id);
OpResult<uint64_t> upsert_edge_op(WriterCell& cell, const std::string& edge_type, const NodeId& src,
                                  const NodeId& dst, const PropertyMap& properties);
OpResult<uint64_t> tombstone_edge_op(WriterCell& cell, const std::string& edge_type, const NodeId& src,
                                     const NodeId& dst);
// The number of rows; rows staged before a failing row stay staged.
// `row_by_row`: each row checked and staged on its own even where no
// unique check applies (the old road, for comparisons).
OpResult<uint64_t> merge_nodes_op(WriterCell& cell, const std::string& label, const std::vector<NodeRow>& rows,
                                  bool row_by_row = false);
OpResult<uint64_t> merge_edges_op(WriterCell& cell, const std::string& edge_type, const std::vector<EdgeRow>& rows);

// The last LSN made durable, or nothing for an empty batch.
OpResult<std::optional<uint64_t>> commit_op(WriterCell& cell);

// Commits the batch, then writes the memtable into level-0 tables.
OpResult<void> flush_op(WriterCell& cell);

// What one compaction pass did; the counts are 0 when nothing was
// installed.
struct CompactionReport {
  bool applied = false;
  uint64_t manifest_version_before = 0;
  uint64_t manifest_version_after = 0;
  uint64_t l0_before = 0;
  uint64_t l0_after = 0;
  uint64_t source_ssts_removed = 0;
  uint64_t new_ssts_written = 0;
  uint64_t bloom_sidecars_written = 0;
};

// Withdraws an awaitable pass whose future was cancelled. Until the pass
// holds the writer mutex for its install, a cancel stops it (a queued wait
// is withdrawn, a running prepare stops at its end, and nothing is
// installed); from then on the install and its publish run to the end.
class PassCancel {
 public:
  // The future's side.
  void cancel();

  // The pass's side. Waits for `mutex` with `ticket`; false (the ticket
  // withdrawn, the mutex not held) when cancelled before or meanwhile.
  bool wait(WriterMutex& mutex, WriterMutex::Ticket ticket);
  // With the writer mutex held for the install: false when cancelled
  // already; after true, cancel() changes nothing.
  bool begin_install();
  bool cancelled() const;

 private:
  mutable std::mutex m_;
  bool cancelled_ = false;
  bool installing_ = false;
  WriterMutex* waiting_on_ = nullptr;
  WriterMutex::Ticket ticket_ = 0;
};

// One leveled compaction pass: the compaction lock for the whole pass, the
// writer mutex only to capture the basis and to install (or, when there is
// nothing to compact, to read the final state). `lock_ticket` is a place in
// the compaction lock's queue taken by the caller (none: queue now); `rt`
// runs the merges' blocking work (null: the calling thread's runtime);
// `cancel` may be null.
OpResult<CompactionReport> compact_pass(WriterCell& cell, CompactionLock& compaction_lock,
                                        std::optional<WriterMutex::Ticket> lock_ticket, runtime::Runtime* rt,
                                        PassCancel* cancel);

// Reads of the committed state only: each captures a plain snapshot (never
// the staged overlay) whose shared caches are the client's `cache`.
OpResult<std::optional<StoredNode>> lookup_node_op(WriterCell& cell, const CacheSet& cache, const std::string& label,
                                                   const NodeId& id);
// Ascending by partner id.
OpResult<std::vector<EdgeRecord>> edges_op(WriterCell& cell, const CacheSet& cache, const std::string& edge_type,
                                           const NodeId& node, EdgeDirection direction);
// Ascending by id; the empty label matches every live node. A scan stops
// with the store's cancellation once `ctx` is cancelled.
// Hands `nodes` to the runtime's pool to be freed there: a large scan's
// many small blocks take a while to return, and the caller need not wait.
void free_on_pool(runtime::Runtime& rt, std::vector<StoredNode>&& nodes);
OpResult<std::vector<StoredNode>> scan_label_op(WriterCell& cell, const CacheSet& cache, const std::string& label,
                                                const runtime::QueryContext* ctx = nullptr);
// scan_label_op's nodes handed to `each` a window at a time as the read
// goes (Snapshot::scan_label_windows): `restart` drops what was handed, and
// `each` answers false to stop the read.
OpResult<void> scan_label_windows_op(WriterCell& cell, const CacheSet& cache, const std::string& label,
                                     const runtime::QueryContext* ctx,
                                     const std::function<bool(std::vector<StoredNode>&&)>& each,
                                     const std::function<void()>& restart);
// scan_label_op's nodes column-wise; null where only the node road can
// read them (see Snapshot::scan_label_columns).
OpResult<std::unique_ptr<NodeColumnPieces>> scan_label_columns_op(WriterCell& cell, const CacheSet& cache,
                                                                  const std::string& label,
                                                                  const runtime::QueryContext* ctx = nullptr);
// Ascending by (src, dst).
OpResult<std::vector<EdgeRecord>> scan_edge_type_op(WriterCell& cell, const CacheSet& cache,
                                                    const std::string& edge_type,
                                                    const runtime::QueryContext* ctx = nullptr);

}  // namespace velk::py
