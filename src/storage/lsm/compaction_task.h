#pragma once

// Running one CPU-heavy step of a compaction pass on the blocking pool.

#include <fmt/format.h>

#include <string_view>
#include <type_traits>
#include <utility>

#include "storage/lsm_base/compaction_types.h"
#include "storage/lsm_base/flush_upload.h"
#include "storage/storage_error.h"

namespace velk {

inline constexpr std::string_view kCompactionTaskLost = "compaction CPU task panicked: {}";

// Runs `f` (returning a StorageResult) on the pass's blocking pool and waits
// for it. A task the runtime drops (it threw, or the runtime shut down) is
// an Invariant error built from `lost` with the reason.
template <class F>
auto run_compaction_task(const CompactionContext& ctx, F f, std::string_view lost = kCompactionTaskLost)
    -> std::invoke_result_t<F> {
  auto joined = resolve_runtime(ctx.runtime).spawn_blocking(std::move(f)).try_get();
  if (!joined) return std::unexpected(StorageError::invariant(fmt::format(fmt::runtime(lost), "the task was dropped")));
  return std::move(*joined);
}

}  // namespace velk
