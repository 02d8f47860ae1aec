#pragma once

// A text base rebuild that replaces one text v4 delta holding no
// suppression and no earlier image: that delta's regions already are the
// base's, byte for byte, when its documents are exactly the indexable
// winners and its blocks close where the base's builder would close them.
// The merge then only checks each winner against the delta's documents,
// and the base is the delta's regions under a base footer. Anything the
// checks cannot prove sends the rebuild back to re-reading every winner.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "storage/search/index_build_config.h"
#include "storage/search/text_v4_builder.h"
#include "storage/search/text_v4_reader.h"
#include "storage/search_lsm/compaction_plan.h"
#include "storage/search_lsm/text_delta_source.h"
#include "storage/storage_error.h"
#include "storage/store/store_handle.h"

namespace velk {

// "0": a text base rebuild re-reads and re-tokenises every winner even
// where the one delta it replaces already holds the base's regions.
inline constexpr const char* kBaseFromDeltaVar = "VELKDB_SEARCH_BASE_FROM_DELTA";
// "1": the delta's document records and dictionary blocks are decoded on the
// opening thread, one after the other, even with a pool.
inline constexpr const char* kBaseFromDeltaOpenSeriallyVar = "VELKDB_TEXT_FROM_DELTA_OPEN_SERIAL";
// "1": the base is written from a copy of each chunk of the delta, even
// when the delta's source could lend its bytes.
inline constexpr const char* kBaseFromDeltaCopyChunksVar = "VELKDB_TEXT_FROM_DELTA_COPY_CHUNKS";
// "1": the open checks the delta's posting frames before it returns, rather
// than leaving them to run beside the merge and the copy.
inline constexpr const char* kBaseFromDeltaFramesFirstVar = "VELKDB_TEXT_FROM_DELTA_FRAMES_FIRST";

class BaseFromDelta {
 public:
  BaseFromDelta() = default;
  // The plan's one delta, verified whole, when its object can be the base:
  // no older segment, no suppression or earlier image, no filter property,
  // every term's df its postings, blocks cut only by count at `config`'s
  // sizes and within the rebuild's per-record limit. Null otherwise, and
  // when the object fails to open or verify (the rebuild never reads it).
  static std::unique_ptr<BaseFromDelta> open(const PhysicalSearchLsmPlan& plan, const StoreHandle& store,
                                             const std::vector<std::string>& filter_properties,
                                             const search::IndexBuildConfig& config);

  enum class Match {
    // The delta's next document: same node, same LSN.
    Same,
    // The delta holds nothing of the node; the winner must not be indexable.
    Absent,
    // The delta holds the node at another LSN, or skipped a document.
    Broken,
  };
  // Winners come in NodeId order, one per node.
  Match match(const NodeId& node_id, std::uint64_t lsn);
  // Every document of the delta was matched.
  bool complete() const { return next_ == documents_.size(); }
  std::uint64_t documents() const { return documents_.size(); }
  std::uint64_t tokens() const { return tokens_; }
  // A winner proved the delta is not the base; the rebuild must run again
  // the old way. Callable from any thread.
  void disprove() { disproved_.store(true, std::memory_order_relaxed); }
  bool disproved() const { return disproved_.load(std::memory_order_relaxed); }
  // The posting frames the open left running; null when it checked them.
  std::shared_ptr<PostingFrameCheck> frame_check() const { return frames_; }
  // Waits for the frames; a bad one disproves the delta, as a failed open
  // would have left it unused.
  bool frames_hold();

  // The base object: the delta's bytes up to its footer, then the base
  // footer for `segment_id` over `event_ranges`. Fails disproved when a
  // posting frame does not hold.
  StorageResult<text_v4::TextV4Artifact> write(const SearchLsmState& state, const Uuid& segment_id,
                                               const std::vector<SearchEventRange>& event_ranges);

 private:
  std::shared_ptr<const text_v4::TextV4Segment> object_;
  std::vector<text_v4::TextV4DocumentRecord> documents_;
  std::uint64_t tokens_ = 0;
  std::uint64_t record_limit_ = 0;
  std::optional<std::filesystem::path> spool_dir_;
  std::size_t next_ = 0;
  std::atomic<bool> disproved_{false};
  // Last: its tasks read `object_`.
  std::shared_ptr<PostingFrameCheck> frames_;
};

// What a merge returns once a winner disproved the delta.
StorageError base_from_delta_disproved();

}  // namespace velk
