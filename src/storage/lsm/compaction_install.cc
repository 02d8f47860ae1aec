#include "storage/lsm/compaction_install.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/lsm_base/flush_upload.h"
#include "storage/lsm/prepared_compaction_checks.h"
#include "storage/search_lsm/compaction_install.h"
#include "storage/search_lsm/state_validation.h"

namespace velk {

namespace {

constexpr std::string_view kOrphanSweep = "the prepared bodies are left for the orphan sweep";

std::unexpected<manifest::PublishFailure> fail(StorageError e) {
  return std::unexpected(manifest::PublishFailure{std::move(e), false});
}

StorageError abandon(std::string message) { return StorageError::precondition(message); }

SearchLsmKind lsm_kind_of(SstKind k) {
  return k == SstKind::TextIndex ? SearchLsmKind::Text : SearchLsmKind::Vector;
}

using StateKey = std::pair<SearchLsmKind, std::string>;

StateKey key_of(const SearchLsmState& s) { return {s.kind, s.index_name}; }
StateKey key_of(const SearchIndexKey& k) { return {lsm_kind_of(k.kind), k.name}; }

bool same_key(const SearchLsmState& s, const StateKey& k) { return s.kind == k.first && s.index_name == k.second; }

std::vector<const SearchLsmState*> states_with(const std::vector<SearchLsmState>& states, const StateKey& k) {
  std::vector<const SearchLsmState*> out;
  for (const SearchLsmState& s : states) {
    if (same_key(s, k)) out.push_back(&s);
  }
  return out;
}

void saturating_inc(uint64_t& n) {
  if (n != std::numeric_limits<uint64_t>::max()) ++n;
}

// Which definitions differ between the basis and `current`, in report order.
std::string changed_definitions(const PreparedCompaction& p, const Manifest& current) {
  std::vector<std::string_view> parts;
  if (!(current.schema == p.basis_schema)) parts.push_back("schema");
  if (current.vector_indexes != p.basis_vector_indexes) parts.push_back("vector indexes");
  if (current.text_indexes != p.basis_text_indexes) parts.push_back("text indexes");
  return fmt::format("{}", fmt::join(parts, ", "));
}

// The state and its coverage against the Nodes tables of `n`, both as
// sorted (id, max LSN) lists.
bool coverage_matches_nodes(const SearchLsmState& s, const Manifest& n) {
  std::vector<std::pair<Uuid, uint64_t>> covered, nodes;
  for (const SearchCoverage& c : s.coverage) covered.emplace_back(c.node_sst_id, c.node_sst_max_lsn);
  for (const SstDescriptor& d : n.ssts) {
    if (d.kind == SstKind::Nodes) nodes.emplace_back(d.id, d.max_lsn);
  }
  std::sort(covered.begin(), covered.end());
  std::sort(nodes.begin(), nodes.end());
  return covered == nodes;
}

void replace_states(Manifest& m, const SearchLsmState& state) {
  const StateKey k = key_of(state);
  std::erase_if(m.search_lsm, [&](const SearchLsmState& s) { return same_key(s, k); });
  m.search_lsm.push_back(state);
}

struct Counters {
  uint64_t tables_removed = 0;
  uint64_t tables_added = 0;
  uint64_t states_installed = 0;
  uint64_t builds_removed = 0;

  bool any() const { return tables_removed || tables_added || states_installed || builds_removed; }
};

// The successor's tables and build records.
void assemble(const PreparedCompaction& p, Manifest& n, Counters& counters) {
  const std::set<Uuid> removed(p.removed_sst_ids.begin(), p.removed_sst_ids.end());
  std::erase_if(n.ssts, [&](const SstDescriptor& d) { return removed.contains(d.id); });
  n.ssts.insert(n.ssts.end(), p.new_ssts.begin(), p.new_ssts.end());

  for (const SearchIndexKey& k : p.rebuilt_indexes) {
    const StateKey key = key_of(k);
    std::erase_if(n.search_lsm, [&](const SearchLsmState& s) { return same_key(s, key); });
  }

  auto& builds = n.search_index_builds;
  auto same_build = [](SstKind kind, std::string_view name) {
    return [kind, name](const SearchIndexBuildState& b) { return b.kind == kind && b.name == name; };
  };
  for (const SearchIndexBuildState& b : p.legacy_index_builds) {
    std::erase_if(builds, same_build(b.kind, b.name));
    builds.push_back(b);
  }
  for (const SearchIndexKey& k : p.index_outputs.stale_indexes) {
    counters.builds_removed += std::erase_if(builds, same_build(k.kind, k.name));
  }
  for (const SearchIndexBuildState& b : p.base_index_builds) {
    auto it = std::find_if(builds.begin(), builds.end(), same_build(b.kind, b.name));
    if (it != builds.end()) {
      *it = b;
    } else {
      builds.push_back(b);
    }
  }
}

// Each prepared physical compaction rebased onto the current manifest and
// appended to `rebased`, starting from the state the Nodes rewrite made of
// its index when there is one.
StorageResult<void> rebase_search_outputs(const PreparedCompaction& p, const Manifest& current,
                                          std::vector<SearchLsmState>& rebased) {
  std::vector<StateKey> seen;
  for (const auto& out : p.search_outputs) {
    const PreparedSearchLsmOutput& o = *out;
    const StateKey k = key_of(o.plan.state);
    if (std::find(seen.begin(), seen.end(), k) != seen.end()) {
      return std::unexpected(StorageError::invariant("prepared compaction contains duplicate physical Search-LSM plans"));
    }
    seen.push_back(k);

    bool reflected = !o.segment || std::find(p.new_ssts.begin(), p.new_ssts.end(), o.descriptor) != p.new_ssts.end();
    for (const SstDescriptor& d : o.plan.selected_descriptors) {
      reflected = reflected && std::find(p.removed_sst_ids.begin(), p.removed_sst_ids.end(), d.id) !=
                                   p.removed_sst_ids.end();
    }
    if (!reflected) {
      return std::unexpected(
          StorageError::invariant("prepared physical Search-LSM plan is not reflected in descriptor changes"));
    }

    std::optional<SearchLsmState> working;
    if (auto it = std::find_if(rebased.begin(), rebased.end(), [&](const SearchLsmState& s) { return same_key(s, k); });
        it != rebased.end()) {
      working = std::move(*it);
      rebased.erase(it);
    } else if (auto now = states_with(current.search_lsm, k); !now.empty()) {
      working = *now.front();
    } else {
      return std::unexpected(
          abandon(fmt::format("abandoning physical Search-LSM compaction: generation '{}' disappeared", k.second)));
    }
    rebased.push_back(VELK_TRY(rebase_physical_search_compaction(current, o, *working)));
  }
  return {};
}

}  // namespace

CompactionInstallResult install_prepared_compaction(PreparedCompaction p, const ResolvedManifest& current_resolved,
                                                    const ManifestWriter& writer, const StoreHandle& store,
                                                    runtime::Runtime* rt) {
  const Manifest& current = current_resolved.manifest;
  auto unchanged = [&] { return CompactionInstallOutcome{current_resolved, false, 0, 0, 0, 0}; };

  if (p.removed_sst_ids.empty() && p.index_outputs.adopted.empty() && p.index_outputs.stale_indexes.empty() &&
      p.search_outputs.empty()) {
    return unchanged();
  }
  if (writer.epoch < current.epoch) return fail(StorageError(StorageError::Fenced{writer.epoch, current.epoch}));

  if (std::string changed = changed_definitions(p, current); !changed.empty()) {
    return fail(abandon(fmt::format("abandoning prepared compaction (basis v{}): {} changed in manifest v{}; {}",
                                    p.basis_version, changed, current.version, kOrphanSweep)));
  }

  // Generations this pass replaces wholesale (rebuilt or re-adopted) must be
  // exactly as they were captured.
  std::vector<StateKey> rebuilt;
  for (const SearchIndexKey& k : p.rebuilt_indexes) rebuilt.push_back(key_of(k));
  auto is_rebuilt = [&](const StateKey& k) { return std::find(rebuilt.begin(), rebuilt.end(), k) != rebuilt.end(); };
  std::vector<StateKey> replaced = rebuilt;
  for (const AdoptedSearchState& a : p.index_outputs.adopted) replaced.push_back(key_of(a.state));
  for (const StateKey& k : replaced) {
    const auto before = states_with(p.basis_search_lsm, k);
    const auto now = states_with(current.search_lsm, k);
    const bool equal = before.size() == now.size() &&
                       std::equal(before.begin(), before.end(), now.begin(),
                                  [](const SearchLsmState* a, const SearchLsmState* b) { return *a == *b; });
    if (!equal) {
      return fail(abandon(fmt::format(
          "abandoning prepared compaction: physically replaced Search-LSM generation '{}' changed after prepare",
          k.second)));
    }
  }

  // The states whose coverage the Nodes rewrites change, to install with
  // fresh barriers.
  std::vector<SearchLsmState> rebased;
  if (!p.nodes_rewrites.empty()) {
    if (auto valid = validate_search_lsm_states(current); !valid) {
      return fail(abandon(fmt::format("abandoning prepared compaction (basis v{}): current Search-LSM state is invalid: {}",
                                      p.basis_version, valid.error().to_string())));
    }
    if (auto shape = check_prepared_nodes_rewrites(current.ssts, p.nodes_rewrites); !shape) {
      return fail(std::move(shape).error());
    }
    auto without_rebuilt = [&](const std::vector<SearchLsmState>& states) {
      std::vector<SearchLsmState> kept;
      for (const SearchLsmState& s : states) {
        if (!is_rebuilt(key_of(s))) kept.push_back(s);
      }
      return kept;
    };
    auto rewritten = apply_nodes_rewrites_to_search_lsm(without_rebuilt(p.basis_search_lsm),
                                                        without_rebuilt(current.search_lsm), p.nodes_rewrites);
    if (!rewritten) return fail(std::move(rewritten).error());
    rebased = std::move(*rewritten);
  }
  if (!p.search_outputs.empty()) {
    if (p.nodes_rewrites.empty()) {
      if (auto valid = validate_search_lsm_states(current); !valid) {
        return fail(abandon(fmt::format(
            "abandoning prepared compaction (basis v{}): current Search-LSM state is invalid: {}", p.basis_version,
            valid.error().to_string())));
      }
    }
    if (auto r = rebase_search_outputs(p, current, rebased); !r) return fail(std::move(r).error());
  }
  for (const SearchLsmState& s : rebased) {
    if (is_rebuilt(key_of(s))) {
      return fail(abandon(
          "abandoning prepared compaction: one Search-LSM generation was both logically rewritten and physically "
          "replaced"));
    }
  }

  {
    std::set<Uuid> live;
    for (const SstDescriptor& d : current.ssts) live.insert(d.id);
    for (const Uuid& id : p.removed_sst_ids) {
      if (live.contains(id)) continue;
      return fail(abandon(fmt::format(
          "abandoning prepared compaction (basis v{}): input SST {} is no longer referenced by manifest v{}; {}",
          p.basis_version, id, current.version, kOrphanSweep)));
    }
  }

  Manifest n = current.next_version(writer.writer_id);
  Counters counters;
  counters.tables_removed = p.removed_sst_ids.size();
  counters.tables_added = p.new_ssts.size();
  assemble(p, n, counters);

  // A re-adopted state is installed only where it still describes exactly
  // the successor's Nodes tables; otherwise it is dropped and its barrier
  // object stays unreferenced.
  for (const AdoptedSearchState& a : p.index_outputs.adopted) {
    if (!coverage_matches_nodes(a.state, n)) continue;
    Manifest trial = n;
    trial.ssts.push_back(a.barrier);
    replace_states(trial, a.state);
    if (!validate_search_lsm_states(trial)) continue;
    n = std::move(trial);
    saturating_inc(counters.tables_added);
    saturating_inc(counters.states_installed);
  }

  std::vector<UploadJob> barrier_uploads;
  for (const SearchLsmState& s : rebased) {
    auto barrier = rebase_compat_barrier(store, s);
    if (!barrier) return fail(std::move(barrier).error());
    SearchLsmState installed = s;
    if (*barrier) {
      RebasedBarrier& b = **barrier;
      std::erase_if(n.ssts, [&](const SstDescriptor& d) { return d.id == b.previous_barrier_id; });
      n.ssts.push_back(b.descriptor);
      saturating_inc(counters.tables_removed);
      saturating_inc(counters.tables_added);
      installed = b.state;
      auto bytes = std::make_shared<const std::vector<uint8_t>>(std::move(b.bytes));
      SharedBuffer buf(bytes, std::span<const uint8_t>(*bytes));
      barrier_uploads.push_back(
          upload_flushed_object(store.store, PendingUpload::of(std::move(b.path), ObjectPayload::shared(buf)), rt));
    }
    const StateKey k = key_of(installed);
    auto it = std::find_if(n.search_lsm.begin(), n.search_lsm.end(),
                           [&](const SearchLsmState& x) { return same_key(x, k); });
    if (it == n.search_lsm.end()) {
      return fail(abandon("abandoning prepared compaction: rebased Search-LSM generation disappeared"));
    }
    *it = std::move(installed);
  }

  if (auto valid = validate_search_lsm_states(n); !valid) {
    return fail(abandon(fmt::format("abandoning prepared compaction (basis v{}): rebased Search-LSM manifest is invalid: {}",
                                    p.basis_version, valid.error().to_string())));
  }

  if (!barrier_uploads.empty()) {
    const size_t count = barrier_uploads.size();
    if (auto up = run_uploads(std::move(barrier_uploads), count, rt); !up) return fail(std::move(up).error());
  }

  if (!counters.any()) return unchanged();
  auto published = manifest::publish_settled(std::move(n), store, writer, current_resolved, "compaction");
  if (!published) return std::unexpected(std::move(published).error());
  return CompactionInstallOutcome{std::move(*published), true, counters.tables_removed, counters.tables_added,
                                  p.bloom_sidecars_written, p.basis_version};
}

}  // namespace velk
