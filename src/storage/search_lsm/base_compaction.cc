#include "storage/search_lsm/base_compaction.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <queue>
#include <utility>

#include "core/byte_codec.h"
#include "core/profile.h"
#include "core/runtime/runtime.h"
#include "storage/search/index_build_config.h"
#include "storage/search_lsm/search_lsm_settings.h"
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

  // Winners are collected in batches: their text payloads are tokenised on
  // the blocking pool while the merge goes on and the batch before is
  // collected, then every collector takes them in merge order. A failure of
  // the merge comes after the winners merged before it.
  StorageResult<void> run() {
    auto merged = run_merge();
    VELK_TRY(collect_batch());
    VELK_TRY(land_batch());
    return merged;
  }

  std::uint64_t peak_resident_bytes() const { return peak_resident_bytes_; }

 private:
  static constexpr std::size_t kBatchRows = 256;

  StorageResult<void> run_merge() {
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
    batch_.emplace_back(VELK_TRY(cursor.materialise_current(input.declared.properties)), input.scope);
    if (batch_.size() >= kBatchRows) VELK_TRY(collect_batch());
    return {};
  }

  // A batch whose payloads are being tokenised.
  struct InFlight {
    std::vector<std::pair<MergedNodeRow, std::string_view>> rows;
    std::vector<BaseWinner> winners;
    std::vector<std::vector<PreparedBaseText>> prepared;
    // Last, so that its tasks are waited for before what they use goes.
    std::optional<runtime::TaskGroup> group;
  };

  // Starts tokenising the current batch, then collects the one before it.
  StorageResult<void> collect_batch() {
    if (batch_.empty()) return {};
    auto next = std::make_unique<InFlight>();
    // Taken out first: a failed batch is not collected again.
    next->rows.swap(batch_);
    next->winners.reserve(next->rows.size());
    for (const auto& [row, scope] : next->rows) {
      next->winners.push_back(BaseWinner{row.node_id, row.lsn, row.record ? &*row.record : nullptr, scope});
    }
    const bool any_text = std::any_of(collectors_.begin(), collectors_.end(), [](const SearchIndexCollector& c) {
      return std::holds_alternative<TextBaseCollector>(c.index);
    });
    if (any_text && pool_ && next->winners.size() > 1) {
      // Tasks read only the collectors' settings, never what collecting
      // changes.
      InFlight* f = next.get();
      f->prepared.resize(f->winners.size());
      const std::size_t lanes = std::max<std::size_t>(1, pool_->worker_count());
      const std::size_t slice = std::max<std::size_t>(16, (f->winners.size() + lanes - 1) / lanes);
      f->group.emplace(*pool_, lanes, true);
      for (std::size_t lo = 0; lo < f->winners.size(); lo += slice) {
        const std::size_t hi = std::min(f->winners.size(), lo + slice);
        f->group->spawn([this, f, lo, hi] {
          for (std::size_t i = lo; i < hi; ++i) {
            for (const SearchIndexCollector& c : collectors_) f->prepared[i].push_back(prepare_base_text(c, f->winners[i]));
          }
        });
      }
    }
    auto landed = land_batch();
    in_flight_ = std::move(next);
    return landed;
  }

  StorageResult<void> land_batch() {
    if (!in_flight_) return {};
    std::unique_ptr<InFlight> f = std::move(in_flight_);
    if (f->group) f->group->wait();
    for (std::size_t i = 0; i < f->winners.size(); ++i) {
      for (std::size_t j = 0; j < collectors_.size(); ++j) {
        // Winners a stopping pool dropped are prepared by the collector itself.
        const bool have = !f->prepared.empty() && f->prepared[i].size() == collectors_.size();
        VELK_TRY(collect_base_winner(collectors_[j], f->winners[i], have ? &f->prepared[i][j] : nullptr));
      }
    }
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
  std::vector<std::pair<MergedNodeRow, std::string_view>> batch_;
  std::unique_ptr<InFlight> in_flight_;
  runtime::Runtime* pool_ = search::search_build_serial(search_lsm::process_environment())
                                ? nullptr
                                : &runtime::Runtime::current_or_global();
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
  {
    profile::TimedScope timed("compaction::base_merge");
    VELK_TRY(merge.run());
  }
  profile::TimedScope timed("compaction::base_finish");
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
