#include "storage/search_lsm/winner_probe.h"

namespace velk::search_lsm {

runtime::Runtime& search_runtime() {
  runtime::Runtime* rt = runtime::Runtime::current();
  return rt ? *rt : runtime::Runtime::global();
}

StorageResult<WinnerProbe> probe_winners(std::span<const search_delta::SearchVersionTable* const> tables,
                                         std::span<const NodeId> ids, EqualLsnRule rule) {
  using Answer = StorageResult<std::vector<std::optional<search_delta::SearchVersionRecord>>>;
  const size_t n = tables.size();
  // Newest segment first: position i probes segment n - 1 - i.
  auto answers = runtime::fan_out(search_runtime(), n, kFetchConcurrency, [&](size_t i) -> Answer {
    const auto* table = tables[n - 1 - i];
    if (!table) return std::vector<std::optional<search_delta::SearchVersionRecord>>(ids.size());
    return search_delta::read_version_pages(*table, ids);
  });
  WinnerProbe out;
  out.winners.resize(ids.size());
  for (size_t i = 0; i < n; ++i) {
    const size_t segment = n - 1 - i;
    if (!answers[i]) return std::unexpected(StorageError::invariant("Search-LSM winner probe lost a result"));
    auto& answer = *answers[i];
    if (!answer) return std::unexpected(std::move(answer).error());
    if (answer->size() != ids.size()) {
      return std::unexpected(StorageError::invariant("Search-LSM winner probe returned the wrong record count"));
    }
    for (size_t k = 0; k < ids.size(); ++k) {
      auto& record = (*answer)[k];
      if (!record) continue;
      if (record->node_id != ids[k]) {
        return std::unexpected(
            StorageError::invariant("Search-LSM winner probe returned a record for the wrong NodeId"));
      }
      auto& best = out.winners[k];
      if (!best || record->lsn > best->record.lsn) {
        best = Winner{std::move(*record), segment};
      } else if (record->lsn == best->record.lsn) {
        const bool differs = rule == EqualLsnRule::AnyTwoSegments || record->is_live() != best->record.is_live() ||
                             record->payload_fingerprint != best->record.payload_fingerprint;
        if (differs) out.conflict = true;
      }
    }
  }
  return out;
}

}  // namespace velk::search_lsm
