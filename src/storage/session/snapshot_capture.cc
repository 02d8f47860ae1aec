// A session's read view. It reads the session, which sits above the
// snapshot, so it is defined here rather than beside the snapshot.

#include "storage/session/writer_session.h"
#include "storage/snapshot/snapshot.h"

namespace velk {

namespace {

SnapshotSource source_of(const WriterSession& session, EngineCaches& caches, const MemtableMap& committed) {
  caches = session.caches();
  SnapshotSource src;
  src.store = &session.store();
  src.manifest_state = session.current();
  src.memtable_map = &committed;
  src.staged_map = &session.staged();
  src.working_labels = &session.label_dict();
  src.has_staged_writes = session.node_staged();
  src.unique_index = session.unique_index();
  src.memtable = session.memtable().index_state();
  src.caches = &caches;
  src.endpoint_proof = session.endpoint_proof();
  src.endpoint_generation = session.endpoint_proof()->generation();
  src.staged_unchecked = session.staged_unchecked();
  return src;
}

}  // namespace

Snapshot Snapshot::capture(const WriterSession& session) {
  EngineCaches caches;
  auto view = session.memtable().view();
  static const MemtableMap kEmpty;
  return capture(source_of(session, caches, view ? view->map : kEmpty));
}

Snapshot Snapshot::capture_for_write(const WriterSession& session) {
  EngineCaches caches;
  auto view = session.memtable().view();
  static const MemtableMap kEmpty;
  return capture_for_write(source_of(session, caches, view ? view->map : kEmpty));
}

}  // namespace velk
