#include "storage/search_lsm/base_compaction.h"

#include <algorithm>
#include <optional>
#include <queue>
#include <utility>

#include "core/byte_codec.h"
#include "storage/lsm_base/compaction_settings.h"
#include "storage/lsm_base/node_merge_cursor.h"
#include "storage/search_lsm/base_artifact.h"
#include "storage/search_lsm/base_collector.h"

namespace velk {

namespace {

StorageError invariant(std::string_view m) { return StorageError::invariant(m); }

class BaseMerge {
 public:
  BaseMerge(std::vector<PlannedNodesSst> inputs, BaseFetchReceiver& stream,
            std::vector<SearchIndexCollector>& collectors)
      : inputs_(std::move(inputs)), stream_(stream), collectors_(collectors), slots_(inputs_.size()) {
    for (std::size_t i = 0; i < inputs_.size(); ++i) pending_.push(PendingMergeInput{inputs_[i].min_key, i});
  }

  StorageResult<void> run() {
    std::optional<SstKey> last;
    for (;;) {
      VELK_TRY(activate_reached_inputs());
      if (heads_.empty()) return {};
      const MergeHeadEntry top = heads_.top();
      heads_.pop();
      std::optional<NodeMergeCursor>& slot = slots_[top.input];
      if (!slot) return std::unexpected(invariant("Search-LSM merge popped an inactive source"));
      // Only the first pop of a NodeId is its winner; older versions are
      // skipped unread.
      if (last != top.id) {
        last = top.id;
        VELK_TRY(hand_to_collectors(*slot, inputs_[top.input]));
      }
      if (!slot->activated()) return std::unexpected(invariant("node merge cursor advanced before activation"));
      VELK_TRY(slot->advance());
      if (slot->head()) {
        heads_.push(MergeHeadEntry{slot->head()->node_id.bytes(), slot->head()->lsn, top.input});
      } else {
        slot.reset();
        resident_bytes_ -= std::min(resident_bytes_, inputs_[top.input].size_bytes);
      }
    }
  }

  std::uint64_t peak_resident_bytes() const { return peak_resident_bytes_; }

 private:
  // Receives and opens every input whose first key the merge has reached.
  StorageResult<void> activate_reached_inputs() {
    while (!pending_.empty()) {
      const PendingMergeInput next = pending_.top();
      if (!heads_.empty() && next.min_key > heads_.top().id) return {};
      pending_.pop();
      std::optional<BaseFetchMessage> message = stream_.receive();
      if (!message) {
        return std::unexpected(invariant("Search-LSM base fetch stream ended before all planned Nodes SSTs arrived"));
      }
      if (message->input != next.input) {
        return std::unexpected(invariant("Search-LSM base fetch delivery disagrees with activation order"));
      }
      const PlannedNodesSst& input = inputs_[next.input];
      NodeMergeCursor cursor =
          VELK_TRY(check_compaction_input_schema(input.declared.properties, std::move(message->body)));
      resident_bytes_ = byte_codec::saturating_add(resident_bytes_, input.size_bytes);
      peak_resident_bytes_ = std::max(peak_resident_bytes_, resident_bytes_);
      VELK_TRY(cursor.activate());
      if (!cursor.head()) {
        return std::unexpected(invariant("manifest references an empty Nodes SST during Search-LSM compaction"));
      }
      if (cursor.head()->node_id.bytes() != input.min_key) {
        return std::unexpected(StorageError::corrupted("<search-lsm-compaction-input>",
                                                       "Nodes SST first key disagrees with manifest min_key"));
      }
      heads_.push(MergeHeadEntry{cursor.head()->node_id.bytes(), cursor.head()->lsn, next.input});
      slots_[next.input] = std::move(cursor);
    }
    return {};
  }

  StorageResult<void> hand_to_collectors(const NodeMergeCursor& cursor, const PlannedNodesSst& input) {
    const MergedNodeRow row = VELK_TRY(cursor.materialise_current(input.declared.properties));
    const BaseWinner winner{row.node_id, row.lsn, row.record ? &*row.record : nullptr, input.scope};
    for (SearchIndexCollector& c : collectors_) VELK_TRY(collect_base_winner(c, winner));
    return {};
  }

  std::vector<PlannedNodesSst> inputs_;
  BaseFetchReceiver& stream_;
  std::vector<SearchIndexCollector>& collectors_;
  std::vector<std::optional<NodeMergeCursor>> slots_;
  std::priority_queue<PendingMergeInput, std::vector<PendingMergeInput>, PendingMergeInputAfter> pending_;
  std::priority_queue<MergeHeadEntry, std::vector<MergeHeadEntry>, MergeHeadAfter> heads_;
  std::uint64_t resident_bytes_ = 0;
  std::uint64_t peak_resident_bytes_ = 0;
};

StorageResult<std::vector<PreparedSearchLsmOutput>> rebuild_bases(std::vector<PhysicalSearchLsmPlan> plans,
                                                                  std::vector<PlannedNodesSst> inputs,
                                                                  const Manifest& captured, BaseFetchReceiver& stream,
                                                                  std::chrono::steady_clock::time_point start,
                                                                  std::uint64_t input_bytes) {
  const std::optional<std::uint64_t> share = VELK_TRY(index_build_memory_share(plans.size()));
  if (!share) return std::unexpected(invariant("Search-LSM compaction has no build memory share"));
  std::vector<SearchIndexCollector> collectors;
  collectors.reserve(plans.size());
  for (PhysicalSearchLsmPlan& plan : plans) {
    collectors.push_back(VELK_TRY(open_search_index_collector(std::move(plan), captured, *share)));
  }
  BaseMerge merge(std::move(inputs), stream, collectors);
  VELK_TRY(merge.run());
  auto outputs = VELK_TRY(finish_search_index_collectors(std::move(collectors), start, input_bytes));
  for (PreparedSearchLsmOutput& o : outputs) o.statistics.peak_resident_bytes = merge.peak_resident_bytes();
  return outputs;
}

}  // namespace

StorageResult<std::vector<PreparedSearchLsmOutput>> execute_search_base_compaction(
    std::vector<PhysicalSearchLsmPlan> plans, std::vector<PlannedNodesSst> inputs, const Manifest& captured,
    BaseFetchReceiver stream, std::chrono::steady_clock::time_point start, std::uint64_t input_bytes) {
  auto result = rebuild_bases(std::move(plans), std::move(inputs), captured, stream, start, input_bytes);
  // Closed before the caller sees the result, so its fetcher stops sending.
  stream.close();
  return result;
}

}  // namespace velk
