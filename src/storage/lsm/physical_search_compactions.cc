#include "storage/lsm/physical_search_compactions.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <utility>

#include "core/runtime/channel.h"
#include "storage/lsm/compaction_fetch.h"
#include "storage/lsm_base/flush_upload.h"
#include "storage/search_lsm/base_compaction.h"
#include "storage/search_lsm/search_index_helpers.h"
#include "storage/search_lsm/text_delta_run.h"
#include "storage/search_lsm/vector_delta_run.h"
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

// The base rebuild task merges the tables while this thread fetches them
// in the order it takes them, at most two waiting. With `from_delta`, a
// text base may come from its one delta; `*from_delta_disproved` says when
// a winner ruled that out and the rebuild must run again without it.
StorageResult<std::vector<PreparedSearchLsmOutput>> run_base_rebuild_once(const CompactionContext& ctx,
                                                                          std::vector<PhysicalSearchLsmPlan> plans,
                                                                          const Manifest& basis, bool from_delta,
                                                                          bool* from_delta_disproved) {
  BaseRebuildInputs in = VELK_TRY(base_rebuild_inputs(basis));
  if (in.inputs.empty()) {
    return std::unexpected(invariant("active Search-LSM BasePrefix compaction has no Nodes SST inputs"));
  }
  std::vector<size_t> order(in.inputs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  order_base_prefix_inputs(order, in.inputs);

  auto [sender, receiver] = runtime::bounded_channel<BaseFetchMessage>(2);
  const auto start = std::chrono::steady_clock::now();
  auto task = runtime::spawn_joinable(
      resolve_runtime(ctx.runtime),
      [plans = std::move(plans), inputs = in.inputs, captured = basis, stream = std::move(receiver), start,
       bytes = in.total_bytes, store = ctx.store, from_delta, from_delta_disproved]() mutable {
        return execute_search_base_compaction(std::move(plans), std::move(inputs), captured, std::move(stream), start,
                                              bytes, &store, from_delta, from_delta_disproved);
      });

  std::optional<StorageError> fetch_error;
  for (size_t position : order) {
    // A task that stopped reading has failed or finished; its result says.
    if (sender.is_closed()) break;
    auto body = fetch_compaction_input(ctx, *in.tables[position]);
    if (!body) {
      fetch_error = std::move(body).error();
      break;
    }
    if (!sender.send(BaseFetchMessage{position, std::move(*body)})) break;
  }
  sender.close();

  auto joined = task.join();
  if (!joined) {
    return std::unexpected(
        StorageError::invariant(fmt::format("Search-LSM base compaction build panicked: {}", joined.error())));
  }
  if (fetch_error) return std::unexpected(std::move(*fetch_error));
  return std::move(*joined);
}

StorageResult<std::vector<PreparedSearchLsmOutput>> run_base_rebuild(const CompactionContext& ctx,
                                                                     std::vector<PhysicalSearchLsmPlan> plans,
                                                                     const Manifest& basis) {
  bool disproved = false;
  auto first = run_base_rebuild_once(ctx, plans, basis, true, &disproved);
  if (first || !disproved) return first;
  return run_base_rebuild_once(ctx, std::move(plans), basis, false, nullptr);
}

}  // namespace

StorageResult<std::vector<std::shared_ptr<const PreparedSearchLsmOutput>>> run_physical_search_compactions(
    const CompactionContext& ctx, std::vector<PhysicalSearchLsmPlan> plans, const CompactionBasis& basis) {
  std::vector<PhysicalSearchLsmPlan> bases, runs;
  for (PhysicalSearchLsmPlan& p : plans) {
    (p.selection == SearchLsmSelection::BasePrefix ? bases : runs).push_back(std::move(p));
  }
  const Manifest& m = basis.manifest();
  std::vector<PreparedSearchLsmOutput> outputs;
  if (!bases.empty()) outputs = VELK_TRY(run_base_rebuild(ctx, std::move(bases), m));
  for (PhysicalSearchLsmPlan& p : runs) {
    const bool text = p.state.kind == SearchLsmKind::Text;
    outputs.push_back(VELK_TRY(text ? compact_text_delta_runs(std::move(p), ctx, basis)
                                    : compact_vector_delta_runs(std::move(p), ctx, basis)));
  }

  std::vector<std::shared_ptr<const PreparedSearchLsmOutput>> done;
  done.reserve(outputs.size());
  for (PreparedSearchLsmOutput& o : outputs) {
    VELK_TRY(finish_search_output(ctx, m, o));
    done.push_back(std::make_shared<const PreparedSearchLsmOutput>(std::move(o)));
  }
  return done;
}

StorageResult<BaseRebuildInputs> base_rebuild_inputs(const Manifest& basis) {
  BaseRebuildInputs out;
  for (const SstDescriptor& d : basis.ssts) {
    if (d.kind != SstKind::Nodes) continue;
    if (__builtin_add_overflow(out.total_bytes, d.size_bytes, &out.total_bytes)) {
      return std::unexpected(invariant("Search-LSM compaction input bytes overflow"));
    }
    PlannedNodesSst e;
    if (const LabelDef* label = basis.schema.label(d.scope)) {
      e.declared = *label;
    } else {
      e.declared.name = d.scope;
    }
    e.scope = d.scope;
    e.min_key = d.min_key;
    e.size_bytes = d.size_bytes;
    out.inputs.push_back(std::move(e));
    out.tables.push_back(&d);
  }
  return out;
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
