#include "storage/lsm/compaction_index_outputs.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "storage/lsm/compaction_fetch.h"
#include "storage/lsm_base/flush_upload.h"
#include "storage/search_lsm/barrier_record.h"
#include "storage/search_lsm/legacy_adoption.h"
#include "storage/search_lsm/search_index_helpers.h"
#include "storage/search_lsm/artifact_classification.h"
#include "storage/search_lsm/state_validation.h"
#include "storage/store/paths.h"

namespace velk {

namespace {

SstKind table_kind(SearchLsmKind k) { return k == SearchLsmKind::Text ? SstKind::TextIndex : SstKind::VectorGraph; }

bool has_state(const Manifest& m, SearchLsmKind kind, std::string_view name) {
  return std::any_of(m.search_lsm.begin(), m.search_lsm.end(),
                     [&](const SearchLsmState& s) { return s.kind == kind && s.index_name == name; });
}

uint64_t nodes_frontier(const Manifest& m) {
  uint64_t f = 0;
  for (const SstDescriptor& d : m.ssts) {
    if (d.kind == SstKind::Nodes) f = std::max(f, d.max_lsn);
  }
  return f;
}

// The barrier `b` of index (kind, name) as a candidate for re-adoption: its
// object decodes to a state of this index that names `b` and that leaves
// `w` valid when it takes the index's place.
std::optional<SearchLsmState> readoptable(const CompactionContext& ctx, const Manifest& w, SearchLsmKind kind,
                                          std::string_view name, const SstDescriptor& b) {
  auto bytes = fetch_compaction_input(ctx, b);
  if (!bytes || bytes->size() != b.size_bytes) return std::nullopt;
  auto state = search_lsm::decode_barrier_record(bytes->span());
  if (!state || state->kind != kind || state->index_name != name || state->compat_barrier_sst_id != b.id) {
    return std::nullopt;
  }
  if (!search_lsm::check_barrier_record(*state, bytes->span())) return std::nullopt;
  Manifest trial = w;
  std::erase_if(trial.search_lsm, [&](const SearchLsmState& s) { return s.kind == kind && s.index_name == name; });
  trial.search_lsm.push_back(*state);
  if (!validate_search_lsm_states(trial)) return std::nullopt;
  return std::move(*state);
}

// What the adoption of a current artifact decided.
enum class Adoption { Adopted, Stale, LeftAlone };

StorageResult<Adoption> adopt_artifact(const CompactionContext& ctx, const Manifest& w, SearchLsmKind kind,
                                       const std::string& name, CompactionIndexOutputs& out) {
  const SstKind tk = table_kind(kind);
  auto it = std::find_if(w.ssts.begin(), w.ssts.end(),
                         [&](const SstDescriptor& d) { return d.kind == tk && d.scope == name; });
  if (it == w.ssts.end()) return Adoption::Stale;
  const SstDescriptor& artifact = *it;

  auto head = ctx.store.store->get_range(paths::join(ctx.store, {artifact.path}), GetRange::bounded(0, 8));
  if (!head) return Adoption::LeftAlone;  // read again by a later pass
  const std::string_view magic = kind == SearchLsmKind::Text ? kLegacyTextMagic : kLegacyVectorMagic;
  if (head->view() != magic) return Adoption::Stale;

  const Uuid generation = Uuid::new_v7();
  const Uuid barrier = Uuid::new_v7();
  auto state = register_legacy_search_base(w, kind, name, artifact.id, generation, barrier);
  if (!state) return Adoption::Stale;
  auto bytes = search_lsm::encode_barrier_record(*state);
  if (!bytes) {
    return std::unexpected(StorageError::invariant(fmt::format("barrier encode failed: {}", bytes.error().to_string())));
  }
  const std::string file =
      paths::table_file_name(barrier.to_string(), kind == SearchLsmKind::Text ? "text-index" : "vector-graph",
                             paths::object_name_part(name), "slb");
  const std::string level = fmt::format("level{}", artifact.level);
  const uint64_t length = bytes->size();
  auto owned = std::make_shared<const std::vector<uint8_t>>(std::move(*bytes));
  SharedChunks chunks;
  chunks.chunks.push_back(SharedBuffer(owned, std::span<const uint8_t>(*owned)));
  VELK_TRY(upload_bytes(*ctx.store.store, paths::join(ctx.store, {"sst", level, file}), chunks, ctx.runtime));
  SstDescriptor desc = search_lsm::new_barrier_output(*state, barrier, artifact.level,
                                                      fmt::format("sst/level{}/{}", artifact.level, file), length);
  out.adopted.push_back(AdoptedSearchState{std::move(*state), std::move(desc)});
  return Adoption::Adopted;
}

}  // namespace

StorageResult<CompactionIndexOutputs> compaction_index_outputs(const CompactionContext& ctx, const Manifest& basis,
                                                               const std::vector<SstDescriptor>& new_ssts,
                                                               const std::vector<Uuid>& removed_sst_ids,
                                                               const std::vector<SearchIndexBuildState>& legacy_index_builds,
                                                               const std::vector<SearchIndexKey>& rebuilt_indexes) {
  CompactionIndexOutputs out;
  if (basis.vector_indexes.empty() && basis.text_indexes.empty()) return out;

  Manifest w = basis;
  const std::set<Uuid> removed(removed_sst_ids.begin(), removed_sst_ids.end());
  std::erase_if(w.ssts, [&](const SstDescriptor& d) { return removed.contains(d.id); });
  w.ssts.insert(w.ssts.end(), new_ssts.begin(), new_ssts.end());
  for (const SearchIndexBuildState& b : legacy_index_builds) {
    std::erase_if(w.search_index_builds,
                  [&](const SearchIndexBuildState& x) { return x.kind == b.kind && x.name == b.name; });
    w.search_index_builds.push_back(b);
  }
  for (const SearchIndexKey& k : rebuilt_indexes) {
    const SearchLsmKind kind = k.kind == SstKind::TextIndex ? SearchLsmKind::Text : SearchLsmKind::Vector;
    std::erase_if(w.search_lsm, [&](const SearchLsmState& s) { return s.kind == kind && s.index_name == k.name; });
  }
  const uint64_t frontier = nodes_frontier(w);

  std::vector<std::pair<SearchLsmKind, std::string>> order;
  for (const auto& d : w.vector_indexes) order.emplace_back(SearchLsmKind::Vector, d.name);
  for (const auto& d : w.text_indexes) order.emplace_back(SearchLsmKind::Text, d.name);

  for (const auto& [kind, name] : order) {
    if (has_state(w, kind, name)) continue;
    const SstKind tk = table_kind(kind);
    std::vector<SstDescriptor> barriers;
    for (const SstDescriptor& d : w.ssts) {
      if (d.kind == tk && d.scope == name && d.is_compat_barrier()) barriers.push_back(d);
    }

    if (!barriers.empty()) {
      std::vector<std::pair<SearchLsmState, const SstDescriptor*>> candidates;
      for (const SstDescriptor& b : barriers) {
        if (auto s = readoptable(ctx, w, kind, name, b)) candidates.emplace_back(std::move(*s), &b);
      }
      if (candidates.size() == 1) {
        out.adopted.push_back(AdoptedSearchState{std::move(candidates[0].first), *candidates[0].second});
        continue;
      }
      std::set<Uuid> given_up;
      for (const SstDescriptor& b : barriers) {
        given_up.insert(b.id);
        out.removed_barrier_ids.push_back(b.id);
      }
      std::erase_if(w.ssts, [&](const SstDescriptor& d) { return given_up.contains(d.id); });
    }

    Adoption outcome = Adoption::Stale;
    if (search_index_artifact_current(w, kind, name, frontier)) {
      outcome = VELK_TRY(adopt_artifact(ctx, w, kind, name, out));
    }
    if (outcome == Adoption::Stale) out.stale_indexes.push_back(SearchIndexKey{tk, name});
  }
  return out;
}

}  // namespace velk
