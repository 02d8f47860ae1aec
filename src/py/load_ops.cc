#include "py/load_ops.h"

#include <fmt/format.h>

#include <mutex>

#ifdef VELK_HAVE_PARQUET_LOADER
#include "load/parquet/parquet_loader.h"
#endif

namespace velk::py {

OpResult<vault::VaultLoadReport> load_vault_op(WriterCell& cell, const std::string& path,
                                               const vault::VaultLoadOptions& options) {
  std::lock_guard guard(cell.mutex);
  auto failed = [](const load::LoadError& e) {
    return std::unexpected(OpError{OpError::Class::Runtime, fmt::format("vault load failed: {}", e.message)});
  };
  auto notes = vault::read_vault(path);
  if (!notes) return failed(notes.error());
  auto report = vault::load(*notes, *cell.session, options);
  if (!report) return failed(report.error());
  auto committed = cell.session->commit_batch();
  if (!committed) {
    return std::unexpected(
        OpError{OpError::Class::Runtime, fmt::format("velkdb storage error: {}", committed.error().to_string())});
  }
  return *report;
}

OpResult<uint64_t> load_parquet_op(WriterCell& cell, const std::string& name, const std::string& path,
                                   uint64_t commit_every, bool edges) {
#ifdef VELK_HAVE_PARQUET_LOADER
  std::lock_guard guard(cell.mutex);
  auto r = edges ? parquet_loader::load_edges(*cell.session, name, path, commit_every)
                 : parquet_loader::load_nodes(*cell.session, name, path, commit_every);
  if (!r) {
    const parquet_loader::LoadFailure& f = r.error();
    if (!f.opened) {
      return std::unexpected(OpError{OpError::Class::Runtime, fmt::format("velkdb storage error: {}", f.error.to_string())});
    }
    return std::unexpected(OpError{OpError::Class::Runtime,
                                   fmt::format("velkdb storage error: {}; the load committed {} rows before failing "
                                               "and dropped the rows it had staged since",
                                               f.error.to_string(), f.committed_rows)});
  }
  return *r;
#else
  return std::unexpected(OpError{OpError::Class::Runtime, "this build of velkdb has no Parquet support"});
#endif
}

}  // namespace velk::py
