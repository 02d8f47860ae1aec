// Settling a pointer creation whose outcome the store did not report.

#include <fmt/format.h>

#include <algorithm>

#include "storage/manifest_store/pointer_resolution.h"
#include "storage/manifest_store/publish.h"
#include "storage/store/paths.h"
#include "storage/session/writer_session.h"

namespace velk {

namespace {

constexpr std::string_view kIndeterminate =
    "commit outcome indeterminate: the manifest pointer CAS failed ({}) and the pointer could not be re-read ({}); "
    "the session is poisoned and the write MAY become durable when the interrupted commit is repaired on reopen";
constexpr std::string_view kCleanupFailed =
    "commit failed ({}) and orphan cleanup at {} failed too ({}); the session is poisoned and the write MAY become "
    "durable when the interrupted commit is repaired on reopen";

}  // namespace

StorageResult<ResolvedManifest> WriterSession::settle_commit_outcome(uint64_t attempted_version, uint64_t seq,
                                                                     std::optional<uint64_t> segment_hash,
                                                                     const StorageError& cause) {
  auto resolved = manifest::resolve_pointer(store_);
  if (!resolved) {
    poison();
    return std::unexpected(
        StorageError::precondition(fmt::format(kIndeterminate, cause.to_string(), resolved.error().to_string())));
  }
  const Manifest& m = resolved->manifest;
  if (m.epoch > epoch_) {
    poison();
    return std::unexpected(StorageError(StorageError::Fenced{epoch_, m.epoch}));
  }
  const bool landed = m.version == attempted_version && m.writer_id == writer_id_ && segment_hash &&
                      std::any_of(m.wal_segments.begin(), m.wal_segments.end(), [&](const WalSegmentDescriptor& d) {
                        return d.seq == seq && d.xxh3 && *d.xxh3 == *segment_hash;
                      });
  if (landed) return std::move(*resolved);

  if (m.version < attempted_version) {
    if (!manifest::refusal_is_definite(*store_.store, cause)) {
      // The pointer may still appear; its body and segment must stay so that
      // reopening can adopt the version through the claim's orphan check.
      poison();
      return std::unexpected(StorageError::precondition(fmt::format(
          kIndeterminate, cause.to_string(),
          fmt::format("version {} is current, below the attempted version {}, and the store may still apply the "
                      "pointer write",
                      m.version, attempted_version))));
    }
    for (const ObjectPath& path : {paths::manifest_body(store_, attempted_version), paths::wal_segment(wal_store_, seq)}) {
      auto del = store_.store->delete_object(path);
      if (!del && !del.error().is(ObjectStoreError::Kind::NotFound)) {
        poison();
        return std::unexpected(StorageError::precondition(
            fmt::format(kCleanupFailed, cause.to_string(), path.as_str(), del.error().to_string())));
      }
    }
    return std::unexpected(cause);
  }

  return std::unexpected(StorageError(
      StorageError::ManifestCommitCas{attempted_version == 0 ? 0 : attempted_version - 1, m.version}));
}

}  // namespace velk
