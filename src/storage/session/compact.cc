// Compaction's two moments under the writer mutex: capturing the basis a
// pass prepares from, and installing what it prepared.

#include "storage/lsm/compaction_install.h"
#include "storage/lsm/flush_driver.h"
#include "storage/session/writer_session.h"

namespace velk {

CompactionBasis WriterSession::compaction_basis() const { return CompactionBasis{*current_, epoch_}; }

StorageResult<CompactionInstallOutcome> WriterSession::install_compaction(PreparedCompaction prepared) {
  const std::vector<ObjectPath> written = prepared.written;
  if (poisoned_) {
    delete_unpublished(*store_.store, written);
    return std::unexpected(StorageError::precondition(kPoisonedMessage));
  }
  auto installed = install_prepared_compaction(std::move(prepared), *current_, ManifestWriter{writer_id_, epoch_}, store_);
  if (!installed) {
    // A manifest that may have landed names the objects: they stay.
    if (installed.error().indeterminate) {
      poison();
    } else {
      delete_unpublished(*store_.store, written);
    }
    return std::unexpected(std::move(installed.error().error));
  }
  if (!installed->published) delete_unpublished(*store_.store, written);
  if (installed->published) {
    const std::shared_ptr<const ResolvedManifest> before = current_;
    current_ = std::make_shared<const ResolvedManifest>(installed->manifest);
    if (caches_.cache_set) caches_.cache_set->retain_live_paths(store_, current_->manifest);
    ready_new_tables(before->manifest);
  }
  return std::move(*installed);
}

}  // namespace velk
