#pragma once

// The flush's delta feed: for one chunk of flushed node mutations, every
// text and vector index's before and after payloads, a classification
// record in the index's digest, and a push into its delta builder. The
// entries pass from chunk to chunk; a failed chunk drops them all.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <variant>
#include <vector>

#include "core/checksum.h"
#include "core/node_id.h"
#include "core/runtime/semaphore.h"
#include "storage/manifest/search_index_decl.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/record/shared_bytes.h"
#include "storage/record/value.h"
#include "storage/search/text_v4_builder.h"
#include "storage/search/vector/vector_v6_builder.h"

namespace velk::runtime {
class Runtime;
class TaskGroup;
}

namespace velk::search {

// A streaming XXH3-64 primed with the classifier's domain, its version (u16
// 1) and the index kind byte (0 vector, 1 text).
checksum::Xxh3Hasher search_flush_classifier_hasher(SearchIndexKind kind);

// Feeds one classification record: the NodeId, the LSN, then per payload
// (before, after) a 0 byte when absent or 1 and its fingerprint.
void update_classification(checksum::Xxh3Hasher& digest, const NodeId& node_id, uint64_t lsn,
                           std::optional<uint64_t> before, std::optional<uint64_t> after);

struct VectorFlushIndex {
  vector_v6::VectorV6ExternalBuilder builder;
  VectorIndexDescriptor descriptor;
};

struct TextFlushIndex {
  text_v4::TextV4ExternalBuilder builder;
  std::vector<std::string> text_properties;
  // Tokens of the live documents the flush adds or changes.
  uint64_t live_token_count = 0;
};

// One search index's state for a whole flush.
struct SearchFlushEntry {
  std::variant<VectorFlushIndex, TextFlushIndex> index;
  checksum::Xxh3Hasher classification;
  std::string label;
  // The label's id, when the label dictionary knows it; without one no
  // after-image is labelled, so nodes can only leave the index.
  std::optional<uint32_t> label_id;
  std::vector<std::string> filter_properties;  // sorted
};

// The node as stored before the flush.
struct SearchFlushBeforeImage {
  std::vector<std::string> labels;
  PropertyMap properties;
};

struct SearchFlushMutation {
  NodeId node_id;
  uint64_t lsn = 0;
  // The committed NodeWriteRecord JSON, shared with the flushed memtable
  // entry; null for a tombstone.
  SharedBytes after_image;
  std::optional<SearchFlushBeforeImage> before_image;
};

// Permits the flush stage acquired for one run, given back when the run
// ends, whatever its outcome.
class SearchFlushPermits {
 public:
  SearchFlushPermits() = default;
  SearchFlushPermits(runtime::FifoSemaphore semaphore, uint64_t count) : semaphore_(std::move(semaphore)), count_(count) {}
  SearchFlushPermits(SearchFlushPermits&& o) noexcept
      : semaphore_(std::move(o.semaphore_)), count_(std::exchange(o.count_, 0)) {}
  SearchFlushPermits& operator=(SearchFlushPermits&&) = delete;
  ~SearchFlushPermits() {
    if (semaphore_ && count_ > 0) semaphore_->release(count_);
  }

 private:
  std::optional<runtime::FifoSemaphore> semaphore_;
  uint64_t count_ = 0;
};

// A chunk of mutations whose payloads are being parsed and tokenised on a
// pool, so that a flush can prepare the next chunk while it feeds one.
class SearchFlushChunk;
struct SearchFlushChunkDeleter {
  void operator()(SearchFlushChunk* c) const;
};
using SearchFlushChunkPtr = std::unique_ptr<SearchFlushChunk, SearchFlushChunkDeleter>;

struct PreparerShared;

// Prepares the chunks of one feed on `pool`'s blocking threads, chunk after
// chunk in the order they are started, with the same worker tasks for the
// whole feed. Reads a copy of the entries' settings, never their builders.
// Dropping it stops and waits for its workers; chunks still to be fed then
// prepare what is left on the feeding thread.
class SearchFlushPreparer {
 public:
  SearchFlushPreparer(const std::vector<SearchFlushEntry>& entries, runtime::Runtime& pool);
  ~SearchFlushPreparer();
  SearchFlushPreparer(const SearchFlushPreparer&) = delete;
  SearchFlushPreparer& operator=(const SearchFlushPreparer&) = delete;

  SearchFlushChunkPtr start(std::vector<SearchFlushMutation> mutations);

 private:
  std::shared_ptr<PreparerShared> shared_;
  std::unique_ptr<runtime::TaskGroup> group_;
};

// Feeds a started chunk to the entries it was started for: the same
// entries or first error as build_search_delta_blocking of its mutations.
StorageResult<std::vector<SearchFlushEntry>> feed_search_flush_chunk(std::vector<SearchFlushEntry> entries,
                                                                     SearchFlushChunkPtr chunk,
                                                                     SearchFlushPermits permits);

// Feeds `mutations` (ascending NodeIds) to every entry in order; returns the
// entries for the next chunk, or the first error (the entries and their
// builders are dropped then). With `pool` the payloads are parsed and
// tokenised on its blocking threads first; the result is the same.
StorageResult<std::vector<SearchFlushEntry>> build_search_delta_blocking(std::vector<SearchFlushEntry> entries,
                                                                         std::vector<SearchFlushMutation> mutations,
                                                                         SearchFlushPermits permits,
                                                                         runtime::Runtime* pool = nullptr);

}  // namespace velk::search
