#include <memory>
#include <utility>

#include "storage/manifest_store/publish.h"
#include "storage/search_lsm/legacy_adoption.h"
#include "storage/session/writer_session.h"

namespace velk {

StorageResult<void> WriterSession::apply_schema_change(const Schema& schema) {
  Manifest next = current_->manifest.next_version(writer_id_);
  next.schema = schema;
  return apply_schema_change(std::move(next), SchemaInstall::Create);
}

StorageResult<void> WriterSession::apply_schema_change(Manifest successor, SchemaInstall install) {
  // A search LSM whose index declaration or filter schema changed no longer
  // describes its index: drop it with its objects and build records.
  retire_stale_search_lsm_states(successor);
  const ManifestWriter writer{writer_id_, epoch_};
  ResolvedManifest published = VELK_TRY(manifest::publish(std::move(successor), store_, writer, *current_));
  current_ = std::make_shared<const ResolvedManifest>(std::move(published));
  if (caches_.cache_set) caches_.cache_set->retain_live_paths(store_, current_->manifest);
  apply_deferred();
  memtable_.publish_view();
  memtable_.invalidate_derived();
  if (install == SchemaInstall::Create) unique_index_->clear();
  return {};
}

}  // namespace velk
