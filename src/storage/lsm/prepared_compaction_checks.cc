#include "storage/lsm/prepared_compaction_checks.h"

#include <fmt/format.h>

#include <set>

#include "storage/search_lsm/barrier_record.h"
#include "storage/store/paths.h"

namespace velk {

StorageResult<void> check_prepared_nodes_rewrites(std::span<const SstDescriptor> current,
                                                  std::span<const PreparedNodesRewrite> rewrites) {
  std::set<Uuid> seen;
  for (const PreparedNodesRewrite& r : rewrites) {
    if (r.removed.empty()) return std::unexpected(StorageError::invariant("prepared Nodes rewrite has no input descriptors"));
    for (const SstDescriptor& input : r.removed) {
      if (input.kind != SstKind::Nodes || !seen.insert(input.id).second) {
        return std::unexpected(StorageError::invariant("prepared Nodes rewrite inputs are not unique Nodes descriptors"));
      }
      const SstDescriptor* found = nullptr;
      size_t matches = 0;
      for (const SstDescriptor& d : current) {
        if (d.id != input.id) continue;
        found = &d;
        ++matches;
      }
      if (matches != 1) {
        return std::unexpected(StorageError::precondition(
            fmt::format("abandoning prepared compaction: Nodes input {} is missing or ambiguous", input.id)));
      }
      if (!(*found == input)) {
        return std::unexpected(StorageError::precondition(
            fmt::format("abandoning prepared compaction: Nodes input {} changed after prepare", input.id)));
      }
    }
    if (r.added && r.added->kind != SstKind::Nodes) {
      return std::unexpected(StorageError::invariant("prepared Nodes rewrite output is not a Nodes descriptor"));
    }
  }
  return {};
}

StorageResult<std::optional<RebasedBarrier>> rebase_compat_barrier(const StoreHandle& store,
                                                                   const SearchLsmState& state) {
  if (!state.compat_barrier_sst_id) {
    if (state.status == SearchLsmStatus::Active) {
      return std::unexpected(StorageError::invariant("active Search-LSM rewrite has no compatibility barrier"));
    }
    return std::optional<RebasedBarrier>();
  }
  RebasedBarrier out;
  out.previous_barrier_id = *state.compat_barrier_sst_id;
  out.state = state;
  const Uuid id = Uuid::new_v7();
  out.state.compat_barrier_sst_id = id;

  auto bytes = search_lsm::encode_barrier_record(out.state);
  if (!bytes) {
    return std::unexpected(
        StorageError::invariant(fmt::format("rebased barrier encode failed: {}", bytes.error().to_string())));
  }
  std::string hex;
  hex.reserve(32);
  for (uint8_t b : id.bytes()) fmt::format_to(std::back_inserter(hex), "{:02x}", b);
  const std::string file =
      paths::table_file_name(hex, state.kind == SearchIndexKind::Text ? "text-index" : "vector-graph",
                             paths::object_name_part(state.index_name), "slb");
  out.path = paths::join(store, {"sst", "level0", file});
  out.descriptor = search_lsm::new_barrier_output(out.state, id, 0, fmt::format("sst/level{}/{}", 0, file),
                                                  bytes->size());
  if (auto checked = search_lsm::check_barrier_record(out.state, *bytes); !checked) {
    return std::unexpected(
        StorageError::invariant(fmt::format("rebased barrier self-check failed: {}", checked.error().to_string())));
  }
  out.bytes = std::move(*bytes);
  return std::optional<RebasedBarrier>(std::move(out));
}

}  // namespace velk
