#pragma once

// The blocking half of a text DeltaRun: a reconciled text v4 builder that
// takes the compaction's winner and term batches from a bounded channel
// until the channel closes, then writes the output object.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "core/runtime/channel.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/search/index_build_config.h"
#include "storage/search/text_v4_builder.h"
#include "storage/search_lsm/text_term_merge.h"
#include "storage/storage_error.h"

namespace velk {

// One batch on the channel: winners strictly ascending by NodeId, or term
// statistics strictly ascending by term.
using TextWinnerBatch = std::vector<text_v4::TextV4ReconciledWinner>;
using TextTermBatch = std::vector<TextTermDelta>;
using TextDeltaRunMessage = std::variant<TextWinnerBatch, TextTermBatch>;

// What the builder task is given besides its channel end.
struct TextDeltaRunBuild {
  // The captured state of the generation being compacted.
  SearchLsmState state;
  // The selection's event ranges, the complete filter properties and the
  // output segment id.
  text_v4::TextV4BuildContext target;
  // With the compaction's memory share as the budget.
  search::IndexBuildConfig settings;
  // The summed statistics of the sources, which the output must reproduce.
  text_v4::TextV4ReconciledStatistics expected;
};

// Runs on the blocking pool (receive blocks the thread). The first failure
// closes the channel, so the compaction's next send fails, and is returned.
// Nothing pushed gives no artifact.
StorageResult<std::optional<text_v4::TextV4Artifact>> build_text_delta_run_blocking(
    runtime::Receiver<TextDeltaRunMessage> input, TextDeltaRunBuild build);

}  // namespace velk
