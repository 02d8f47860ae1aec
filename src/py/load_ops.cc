#include "py/load_ops.h"

#include <fmt/format.h>

#include <mutex>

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

}  // namespace velk::py
