// Flushing the memtable: commit, freeze, flush, then install what was
// published or give the entries back.

#include "core/free_memory.h"
#include "core/profile.h"
#include "core/runtime/runtime.h"
#include "storage/lsm/flush_driver.h"
#include "storage/session/writer_session.h"
#include "storage/snapshot/labelled_ids.h"
#include "storage/snapshot/snapshot.h"
#include "storage/sst/nodes/exact_records_ahead.h"

namespace velk {

StorageResult<bool> WriterSession::flush(const Schema& declared, const FlushOptions& options) {
  // Callers hand in the schema of the session's own manifest, which the
  // commit of a staged batch replaces (and frees): keep a copy.
  const Schema schema = declared;
  profile::TimedScope timed("flush::session");
  VELK_TRY(commit_batch());
  apply_deferred();

  // Readers keep the published view until the flush has landed.
  FrozenMemtable frozen = memtable_.freeze();
  // The records encoded ahead go with the entries they were made for; a
  // failed flush gives the entries back without them, to be encoded again.
  FlushOptions with_ahead = options;
  if (exact_ahead_) with_ahead.exact_ahead = std::exchange(exact_ahead_, std::make_shared<ExactRecordsAhead>());
  auto flushed =
      flush_memtable(schema, ManifestWriter{writer_id_, epoch_}, *current_, *frozen.map(), store_, with_ahead);
  if (!flushed) {
    if (flushed.error().indeterminate) poison();
    return std::unexpected(std::move(flushed.error().error));  // the guard merges the entries back
  }
  profile::TimedScope timed_install("flush::install");
  std::optional<MemtableMap> flushed_entries = frozen.take();
  std::shared_ptr<const MemtableView> flushed_view = memtable_.view();
  if (!flushed->published) return false;

  const std::shared_ptr<const ResolvedManifest> before = current_;
  current_ = std::make_shared<const ResolvedManifest>(std::move(flushed->manifest));
  if (caches_.cache_set) caches_.cache_set->retain_live_paths(store_, current_->manifest);
  memtable_.publish_view();
  ready_new_tables(before->manifest);
  // Freeing the flushed entries took tens of milliseconds of the caller's
  // time: the blocking pool lets them go, then hands the pages back.
  (void)runtime::Runtime::global().spawn_blocking(
      [entries = std::move(flushed_entries), view = std::move(flushed_view)]() mutable {
        entries.reset();
        view.reset();
        release_free_memory_soon();
      });
  memtable_.index_state()->reset_registry();
  unique_index_->drop_incomplete();
  return true;
}

void WriterSession::ready_new_tables(const Manifest& before) const {
  const std::optional<CacheSet>& cache = reader_cache_ ? reader_cache_ : caches_.cache_set;
  if (!cache) return;
  const Snapshot snap = Snapshot::new_with_caches(store_, current_, memtable_.view(), memtable_.index_state(), cache);
  table_reads::ready_labelled_ids(snap, before);
}

StorageResult<bool> WriterSession::flush(const Schema& schema) {
  FlushOptions options;
  options.build = build_flush_tables;
  return flush(schema, options);
}

}  // namespace velk
