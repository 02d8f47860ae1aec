#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/search/index_build_config.h"
#include "storage/search/text_v4_format.h"
#include "storage/search/text_v4_payload.h"
#include "storage/search/version_table.h"
#include "storage/store/spooled_object.h"

namespace velk::text_v4 {

struct TextV4BuildContext {
  std::vector<SearchEventRange> event_ranges;
  std::vector<std::string> complete_filter_properties;
  Uuid segment_id;
};

// One node's change, with its indexed images before and after.
struct TextV4Mutation {
  NodeId node_id;
  uint64_t lsn = 0;
  std::optional<TextV4Image> before;
  std::optional<TextV4Image> after;
};

// A mutation whose images were already prepared (tokenised) and, for the
// after image, fingerprinted: what `push` makes of a `TextV4Mutation`.
struct TextV4PreparedMutation {
  NodeId node_id;
  uint64_t lsn = 0;
  // The byte lengths of both images' texts, as the per-mutation check sees them.
  uint64_t text_bytes = 0;
  std::optional<PreparedTextV4Payload> before;
  std::optional<PreparedTextV4Payload> after;
  std::optional<uint64_t> after_fingerprint;
};

// The reconciled changes a DeltaRun contributes, given at creation.
struct TextV4ReconciledStatistics {
  int64_t document_delta = 0;
  int64_t total_length_delta = 0;
};

// The surviving version of one node after a DeltaRun reconciled its sources:
// the version record as the source holds it, and the payload of a live one.
struct TextV4ReconciledWinner {
  NodeId node_id;
  uint64_t lsn = 0;
  search_delta::SearchVersionRecord version;
  std::optional<TextV4Image> payload;
};

// Bytes are logical (what the budget charges), not measured allocations.
struct TextV4BuildStatistics {
  uint64_t memory_budget = 0;
  uint64_t peak_sort_buffer_bytes = 0;
  // The largest filter accumulator or raw filter posting block.
  uint64_t largest_filter_bytes = 0;
  uint64_t largest_raw_posting_block = 0;
  uint64_t largest_raw_dictionary_block = 0;
  // Directory bytes held from one finish step into the next.
  uint64_t retained_bytes = 0;
  uint64_t peak_logical_bytes = 0;
  uint64_t spilled_runs = 0;
  uint64_t run_merges = 0;
  // Runs, merge outputs, and the term and filter spools.
  uint64_t run_bytes_written = 0;
  uint64_t filter_spool_length = 0;
  uint64_t filter_directory_records = 0;
  // Whether a parallel finish inverted every token at once, else in how
  // many windows of terms.
  bool inverted_at_once = false;
  uint64_t finish_windows = 0;
  // Posting blocks whose stored frames were copied from the config's
  // frame reuse rather than compressed.
  uint64_t reused_frames = 0;
};

// A finished segment object in an anonymous local file, at offset 0.
struct TextV4Artifact {
  SearchSegmentRef segment;
  SpoolFile file;
  uint64_t length = 0;
  TextV4BuildStatistics statistics;
  // The smallest and largest NodeId of the version table.
  NodeId min_node_id;
  NodeId max_node_id;
};

// Turns a stream of per-node mutations, in NodeId order, into one text v4
// segment within a logical memory budget: term-level facts are held in a
// compact in-memory buffer of at most 7/16 of the budget, which is spilled as
// a sorted run when full (runs merged level by level) or, when it never
// filled, handed to the postings straight from memory; documents and
// versions go straight to spool files. The first failed push poisons the
// builder.
class TextV4ExternalBuilder {
 public:
  // With reconciled statistics the builder takes only push_reconciled and
  // push_term_delta (DeltaRun output).
  static StorageResult<TextV4ExternalBuilder> create(const SearchLsmState& state, TextV4BuildContext context,
                                                     search::IndexBuildConfig config, bool is_delta,
                                                     std::optional<TextV4ReconciledStatistics> reconciled = {});
  TextV4ExternalBuilder(TextV4ExternalBuilder&&) noexcept;
  TextV4ExternalBuilder& operator=(TextV4ExternalBuilder&&) noexcept;
  ~TextV4ExternalBuilder();

  StorageResult<void> push(TextV4Mutation mutation);
  // As `push`, for images prepared elsewhere (e.g. on other threads). Only
  // read: the caller chooses the thread that frees them.
  StorageResult<void> push_prepared(const TextV4PreparedMutation& mutation);
  StorageResult<void> push_reconciled(TextV4ReconciledWinner winner);
  // Terms strictly increasing.
  StorageResult<void> push_term_delta(std::string term, int64_t delta);
  // Nothing when only no-ops were pushed: no segment, no file.
  StorageResult<std::optional<TextV4Artifact>> finish() &&;

  const TextV4BuildStatistics& statistics() const;
  // The seed under which payloads pushed here may come with their tokens'
  // hashes (`PreparedTextV4Payload::hash_tokens`); fixed for the builder's life.
  uint64_t token_hash_seed() const;
  // Occupied run levels, lowest first (true = a run in that slot).
  std::vector<bool> run_levels() const;

 private:
  struct State;
  explicit TextV4ExternalBuilder(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// The builder's per-record limit under `memory_budget`: the raw bytes at
// which a posting or dictionary block closes early, and the largest footer.
inline uint64_t external_record_limit(uint64_t memory_budget) { return std::max<uint64_t>(4096, memory_budget / 8); }

// The run key of a native-filter (property, value) pair; sorts before every token.
std::string filter_sort_key(std::string_view property, const NativeFilterValue& value);

}  // namespace velk::text_v4
