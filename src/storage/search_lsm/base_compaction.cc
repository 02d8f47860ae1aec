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
    if (collectors_.size() == 1) {
      if (auto* t = std::get_if<TextBaseCollector>(&collectors_[0].index)) from_delta_ = t->from_delta.get();
    }
  }

  // Winners are collected in batches: the merge only picks them; their
  // rows are decoded and their text payloads tokenised in slices on the
  // blocking pool while the merge goes on, then every collector takes them
  // in merge order, on a pool thread of its own, one batch after the other,
  // so that the merge's reads overlap the collecting. The first failure by
  // row wins, as row by row; a failure of the merge comes after the
  // winners merged before it.
  StorageResult<void> run() {
    auto merged = run_merge();
    VELK_TRY(collect_batch());
    VELK_TRY(settle_landing());
    if (in_flight_) VELK_TRY(land(std::move(in_flight_)));
    return merged;
  }

  std::uint64_t peak_resident_bytes() const { return peak_resident_bytes_; }

 private:
  static constexpr std::size_t kBatchRows = 1024;

  StorageResult<void> run_merge() {
    std::optional<SstKey> last;
    for (;;) {
      VELK_TRY(activate_reached_inputs());
      if (heads_.empty()) {
        if (from_delta_ && !from_delta_->complete()) {
          from_delta_->disprove();
          return std::unexpected(base_from_delta_disproved());
        }
        return {};
      }
      const MergeHeadEntry top = heads_.top();
      heads_.pop();
      std::optional<NodeMergeCursor>& slot = slots_[top.input];
      if (!slot) return std::unexpected(invariant("Search-LSM merge popped an inactive source"));
      // Only the first pop of a NodeId is its winner; older versions are
      // skipped unread.
      if (last != top.id) {
        last = top.id;
        VELK_TRY(pick(*slot, inputs_[top.input]));
      }
      if (!slot->activated()) return std::unexpected(invariant("node merge cursor advanced before activation"));
      VELK_TRY(slot->advance());
      if (slot->head()) {
        heads_.push(MergeHeadEntry{slot->head()->node_id.bytes(), slot->head()->lsn, top.input});
      } else {
        // Rows picked from it are decoded later: kept until their batch is
        // collected.
        retired_.push_back(std::move(*slot));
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

  StorageResult<void> pick(const NodeMergeCursor& cursor, const PlannedNodesSst& input) {
    if (from_delta_) {
      // A winner the delta holds at its own version is that document as the
      // delta indexed it: nothing to decode.
      switch (from_delta_->match(cursor.head()->node_id, cursor.head()->lsn)) {
        case BaseFromDelta::Match::Same:
          return {};
        case BaseFromDelta::Match::Broken:
          from_delta_->disprove();
          return std::unexpected(base_from_delta_disproved());
        case BaseFromDelta::Match::Absent:
          break;
      }
    }
    batch_.push_back(Picked{VELK_TRY(cursor.current_row()), &input});
    if (batch_.size() >= kBatchRows) VELK_TRY(collect_batch());
    return {};
  }

  struct Picked {
    NodeMergeRowRef row;
    const PlannedNodesSst* input = nullptr;
  };

  // Rows [lo, hi) of a batch, decoded and prepared by one task: `done` rows
  // from lo, then `error` at lo + done when a row failed to decode.
  struct Slice {
    std::size_t lo = 0;
    std::size_t hi = 0;
    std::size_t done = 0;
    std::optional<StorageError> error;
  };

  // A batch whose rows are being decoded and tokenised.
  struct InFlight {
    std::vector<Picked> picked;
    // Exhausted inputs some picked rows come from.
    std::vector<NodeMergeCursor> retired;
    std::vector<MergedNodeRow> rows;
    std::vector<BaseWinner> winners;
    std::vector<std::vector<PreparedBaseText>> prepared;
    std::vector<Slice> slices;
    // Last, so that its tasks are waited for before what they use goes.
    std::optional<runtime::TaskGroup> group;
  };

  // Decodes row i of the batch into its winner; prepares its payloads too
  // when `prepare`.
  StorageResult<void> decode_row(InFlight& f, std::size_t i, bool prepare) const {
    const Picked& p = f.picked[i];
    // The winners' values are read, never written again: no record payload.
    f.rows[i] = VELK_TRY(NodeMergeCursor::materialise(p.row, p.input->declared.properties, false));
    const MergedNodeRow& row = f.rows[i];
    f.winners[i] = BaseWinner{row.node_id, row.lsn, row.record ? &*row.record : nullptr, p.input->scope};
    if (prepare) {
      for (const SearchIndexCollector& c : collectors_) f.prepared[i].push_back(prepare_base_text(c, f.winners[i]));
    }
    return {};
  }

  // Starts decoding the current batch, then collects the one before it.
  StorageResult<void> collect_batch() {
    if (batch_.empty()) return {};
    auto next = std::make_unique<InFlight>();
    // Taken out first: a failed batch is not collected again.
    next->picked.swap(batch_);
    next->retired.swap(retired_);
    const std::size_t n = next->picked.size();
    next->rows.resize(n);
    next->winners.resize(n);
    if (pool_ && n > 1) {
      // Tasks read their own rows and the collectors' settings, never what
      // collecting changes.
      InFlight* f = next.get();
      const bool any_text = std::any_of(collectors_.begin(), collectors_.end(), [](const SearchIndexCollector& c) {
        return std::holds_alternative<TextBaseCollector>(c.index);
      });
      if (any_text) f->prepared.resize(n);
      const std::size_t lanes = std::max<std::size_t>(1, pool_->worker_count());
      const std::size_t slice = std::max<std::size_t>(16, (n + lanes - 1) / lanes);
      for (std::size_t lo = 0; lo < n; lo += slice) f->slices.push_back(Slice{lo, std::min(n, lo + slice), 0, std::nullopt});
      f->group.emplace(*pool_, lanes, true);
      for (Slice& s : f->slices) {
        f->group->spawn([this, f, &s, any_text] {
          for (std::size_t i = s.lo; i < s.hi; ++i, ++s.done) {
            if (auto r = decode_row(*f, i, any_text); !r) {
              s.error = std::move(r.error());
              return;
            }
          }
        });
      }
    }
    // After a failure the batches started since are dropped, not
    // collected: their rows come after the failed one.
    if (auto landed = settle_landing(); !landed) {
      in_flight_.reset();
      return landed;
    }
    if (in_flight_) VELK_TRY(start_landing(std::move(in_flight_)));
    in_flight_ = std::move(next);
    return {};
  }

  // Lands `f` on the pool while the merge goes on (here without one); the
  // batch before it has settled.
  StorageResult<void> start_landing(std::unique_ptr<InFlight> f) {
    if (!pool_) return land(std::move(f));
    landing_batch_ = std::move(f);
    landing_ran_ = false;
    landing_.emplace(*pool_, 1, true);
    landing_->spawn([this] {
      if (auto r = land(std::move(landing_batch_)); !r) landing_error_ = std::move(r.error());
      landing_ran_ = true;
    });
    return {};
  }

  // Waits for the batch landing, landing it here when a stopping pool
  // dropped it; its failure, if any.
  StorageResult<void> settle_landing() {
    if (!landing_) return {};
    {
      profile::TimedScope timed("compaction::base_land_wait");
      landing_->wait();
    }
    landing_.reset();
    if (!landing_ran_ && landing_batch_) VELK_TRY(land(std::move(landing_batch_)));
    if (landing_error_) {
      StorageError e = std::move(*landing_error_);
      landing_error_.reset();
      return std::unexpected(std::move(e));
    }
    return {};
  }

  StorageResult<void> land(std::unique_ptr<InFlight> f) {
    {
      profile::TimedScope timed("compaction::base_wait");
      if (f->group) f->group->wait();
    }
    profile::TimedScope timed("compaction::base_collect");
    std::size_t s = 0;
    for (std::size_t i = 0; i < f->picked.size(); ++i) {
      while (s < f->slices.size() && f->slices[s].hi <= i) ++s;
      const Slice* slice = s < f->slices.size() ? &f->slices[s] : nullptr;
      bool decoded = slice && i < slice->lo + slice->done;
      if (!decoded && slice && slice->error && i == slice->lo + slice->done) {
        return std::unexpected(std::move(*f->slices[s].error));
      }
      // Rows of no slice, or of a slice a stopping pool dropped, are
      // decoded and prepared here.
      if (!decoded) VELK_TRY(decode_row(*f, i, false));
      for (std::size_t j = 0; j < collectors_.size(); ++j) {
        const bool have = decoded && !f->prepared.empty() && f->prepared[i].size() == collectors_.size();
        VELK_TRY(collect_base_winner(collectors_[j], f->winners[i], have ? &f->prepared[i][j] : nullptr));
      }
    }
    release(std::move(f));
    return {};
  }

  // A collected batch's rows, and the input batches and cursors they hold,
  // are freed on the pool, one batch at a time.
  void release(std::unique_ptr<InFlight> f) {
    if (!pool_) return;
    releasing_.reset();
    releasing_.emplace(*pool_, 1, true);
    releasing_->spawn([f = std::move(f)]() mutable { f.reset(); });
  }

  std::vector<PlannedNodesSst> inputs_;
  BaseFetchReceiver& stream_;
  std::vector<SearchIndexCollector>& collectors_;
  // The one text collector's delta, when it may be the base.
  BaseFromDelta* from_delta_ = nullptr;
  std::vector<std::optional<NodeMergeCursor>> slots_;
  std::priority_queue<PendingMergeInput, std::vector<PendingMergeInput>, PendingMergeInputAfter> pending_;
  std::priority_queue<MergeHeadEntry, std::vector<MergeHeadEntry>, MergeHeadAfter> heads_;
  std::uint64_t resident_bytes_ = 0;
  std::uint64_t peak_resident_bytes_ = 0;
  std::vector<Picked> batch_;
  std::vector<NodeMergeCursor> retired_;
  std::unique_ptr<InFlight> in_flight_;
  std::optional<runtime::TaskGroup> releasing_;
  runtime::Runtime* pool_ = search::search_build_serial(search_lsm::process_environment())
                                ? nullptr
                                : &runtime::Runtime::current_or_global();
  // The batch being collected on the pool; the collectors and `releasing_`
  // are touched only by it until it settles.
  std::unique_ptr<InFlight> landing_batch_;
  bool landing_ran_ = false;
  std::optional<StorageError> landing_error_;
  // Last, so that the landing task is waited for before what it uses goes.
  std::optional<runtime::TaskGroup> landing_;
};

StorageResult<std::vector<PreparedSearchLsmOutput>> rebuild_bases(std::vector<PhysicalSearchLsmPlan> plans,
                                                                  std::vector<PlannedNodesSst> inputs,
                                                                  const Manifest& captured, BaseFetchReceiver& stream,
                                                                  std::chrono::steady_clock::time_point start,
                                                                  std::uint64_t input_bytes, const StoreHandle* store,
                                                                  bool from_delta, bool* from_delta_disproved) {
  const std::optional<std::uint64_t> share = VELK_TRY(index_build_memory_share(plans.size()));
  if (!share) return std::unexpected(invariant("Search-LSM compaction has no build memory share"));
  std::vector<SearchIndexCollector> collectors;
  collectors.reserve(plans.size());
  for (PhysicalSearchLsmPlan& plan : plans) {
    collectors.push_back(
        VELK_TRY(open_search_index_collector(std::move(plan), captured, *share, store, from_delta && plans.size() == 1)));
  }
  BaseMerge merge(std::move(inputs), stream, collectors);
  {
    profile::TimedScope timed("compaction::base_merge");
    if (auto merged = merge.run(); !merged) {
      for (SearchIndexCollector& c : collectors) {
        auto* t = std::get_if<TextBaseCollector>(&c.index);
        if (!t || !t->from_delta) continue;
        // A bad frame would have kept the delta out of the rebuild.
        t->from_delta->frames_hold();
        if (t->from_delta->disproved() && from_delta_disproved) *from_delta_disproved = true;
      }
      return std::unexpected(std::move(merged).error());
    }
  }
  profile::TimedScope timed("compaction::base_finish");
  std::shared_ptr<PostingFrameCheck> frames;
  for (const SearchIndexCollector& c : collectors) {
    const auto* t = std::get_if<TextBaseCollector>(&c.index);
    if (t && t->from_delta) frames = t->from_delta->frame_check();
  }
  auto finished = finish_search_index_collectors(std::move(collectors), start, input_bytes);
  if (!finished) {
    if (frames && frames->first_bad() && from_delta_disproved) *from_delta_disproved = true;
    return std::unexpected(std::move(finished).error());
  }
  std::vector<PreparedSearchLsmOutput> outputs = std::move(*finished);
  for (PreparedSearchLsmOutput& o : outputs) o.statistics.peak_resident_bytes = merge.peak_resident_bytes();
  return outputs;
}

}  // namespace

StorageResult<std::vector<PreparedSearchLsmOutput>> execute_search_base_compaction(
    std::vector<PhysicalSearchLsmPlan> plans, std::vector<PlannedNodesSst> inputs, const Manifest& captured,
    BaseFetchReceiver stream, std::chrono::steady_clock::time_point start, std::uint64_t input_bytes,
    const StoreHandle* store, bool from_delta, bool* from_delta_disproved) {
  auto result = rebuild_bases(std::move(plans), std::move(inputs), captured, stream, start, input_bytes, store,
                              from_delta, from_delta_disproved);
  // Closed before the caller sees the result, so its fetcher stops sending.
  stream.close();
  return result;
}

}  // namespace velk
