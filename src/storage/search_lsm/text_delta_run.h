#pragma once

// The text DeltaRun compaction: merges a planned run of adjacent text v4
// delta segments of one generation into one delta segment, prepared but not
// installed. Every source is verified whole before it is used; the winners
// come from the merged version tables, their payloads are re-derived from
// the captured Nodes tables and must fingerprint as recorded, and the term
// statistics are the sum of the sources' signed document-frequency changes.
// The object is written by a builder task on the blocking pool, fed through
// a bounded channel.

#include <cstdint>
#include <functional>
#include <optional>

#include "storage/lsm_base/compaction_types.h"
#include "storage/search_lsm/compaction_install.h"
#include "storage/search_lsm/compaction_plan.h"
#include "storage/search_lsm/delta_run_merge_cursor.h"
#include "storage/search_lsm/text_delta_run_build.h"
#include "storage/storage_error.h"

namespace velk {

// The body of the builder task; empty means build_text_delta_run_blocking.
// Tests put their own in front of it to watch or break the feed.
using TextDeltaRunBuilder = std::function<StorageResult<std::optional<text_v4::TextV4Artifact>>(
    runtime::Receiver<TextDeltaRunMessage>, TextDeltaRunBuild)>;

// Runs the DeltaRun `plan` of a text index against the manifest of `basis`,
// reading through `ctx.store`; the builder runs on `ctx.runtime`'s blocking
// pool (the process-wide runtime when null). Nothing is written to the
// store: the output's object file is the caller's to upload to the
// descriptor's path. `counters`, when given, receives what the merge read
// and wrote.
StorageResult<PreparedSearchLsmOutput> compact_text_delta_runs(PhysicalSearchLsmPlan plan,
                                                               const CompactionContext& ctx,
                                                               const CompactionBasis& basis,
                                                               DeltaRunCounters* counters = nullptr,
                                                               TextDeltaRunBuilder builder = {});

// Winners per batch for a build memory share: one per 512 KiB, 1 to 512.
std::uint64_t text_delta_run_batch_limit(std::uint64_t memory_share);

}  // namespace velk
