#include "storage/lsm/physical_search_compactions.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "core/runtime/channel.h"
#include "storage/lsm/compaction_fetch.h"
#include "storage/lsm/flush_upload.h"
#include "storage/search_lsm/search_index_helpers.h"
#include "storage/search_lsm/state_validation.h"
#include "storage/store/spooled_object.h"

namespace velk {

namespace {

StorageError invariant(std::string_view text) { return StorageError::invariant(std::string(text)); }

// The captured manifest as it would be with the output in place of the
// segments it consumes and `rebased` in place of its index's state.
StorageResult<void> check_projection(const Manifest& basis, const PreparedSearchLsmOutput& output,
                                     SearchLsmState rebased) {
  Manifest projected = basis;
  std::set<Uuid> consumed;
  for (const SstDescriptor& d : output.plan.selected_descriptors) consumed.insert(d.id);
  std::erase_if(projected.ssts, [&](const SstDescriptor& d) { return consumed.contains(d.id); });
  if (output.segment) projected.ssts.push_back(output.descriptor);
  auto it = std::find_if(projected.search_lsm.begin(), projected.search_lsm.end(), [&](const SearchLsmState& s) {
    return s.kind == rebased.kind && s.index_name == rebased.index_name;
  });
  if (it == projected.search_lsm.end()) return std::unexpected(invariant("prepared Search-LSM generation disappeared"));
  *it = std::move(rebased);
  if (auto valid = validate_search_lsm_states(projected); !valid) {
    return std::unexpected(StorageError::invariant(fmt::format(
        "prepared physical Search-LSM output failed projected validation: {}", valid.error().to_string())));
  }
  return {};
}

}  // namespace

StorageResult<BaseRebuildInputs> base_rebuild_inputs(const Manifest& basis) {
  BaseRebuildInputs out;
  for (const SstDescriptor& d : basis.ssts) {
    if (d.kind != SstKind::Nodes) continue;
    if (__builtin_add_overflow(out.total_bytes, d.size_bytes, &out.total_bytes)) {
      return std::unexpected(invariant("Search-LSM compaction input bytes overflow"));
    }
    BaseRebuildInput e;
    if (const LabelDef* label = basis.schema.label(d.scope)) {
      e.label = *label;
    } else {
      e.label.name = d.scope;
    }
    e.scope = d.scope;
    e.min_key = d.min_key;
    e.size_bytes = d.size_bytes;
    e.table = &d;
    out.entries.push_back(std::move(e));
  }
  return out;
}

std::vector<size_t> base_rebuild_order(const std::vector<BaseRebuildInput>& entries) {
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Byte order of the 16 bytes is their big-endian numeric order.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return entries[a].min_key < entries[b].min_key; });
  return order;
}

StorageResult<void> finish_search_output(const CompactionContext& ctx, const Manifest& basis,
                                         PreparedSearchLsmOutput& output) {
  VELK_TRY(validate_prepared_search_output(output));
  SearchLsmState rebased = VELK_TRY(rebase_physical_search_compaction(basis, output, output.plan.state));
  VELK_TRY(check_projection(basis, output, std::move(rebased)));

  const bool has_descriptor = output.segment.has_value();
  const bool has_file = output.object_file.has_value();
  if (has_file && !has_descriptor) return std::unexpected(invariant("Search-LSM compaction file has no output descriptor"));
  if (has_descriptor && !has_file) {
    return std::unexpected(invariant("Search-LSM compaction output is missing its immutable artifact"));
  }
  if (!has_file) return {};

  auto length = output.object_file->file_size();
  if (!length) return std::unexpected(StorageError(std::move(length).error()));
  if (*length != output.descriptor.size_bytes) {
    return std::unexpected(invariant("Search-LSM compaction artifact length disagrees with its descriptor"));
  }
  VELK_TRY(output.object_file->rewind());
  SpooledObject obj;
  obj.length = *length;
  obj.files.push_back(std::move(*output.object_file));
  output.object_file.reset();
  return SpooledObject::upload(*ctx.store.store, search_lsm::search_object_path(ctx.store, output.descriptor), std::move(obj),
                               ctx.runtime);
}

}  // namespace velk
