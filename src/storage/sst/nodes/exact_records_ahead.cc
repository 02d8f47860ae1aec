#include "storage/sst/nodes/exact_records_ahead.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "core/env.h"
#include "core/profile.h"
#include "core/runtime/runtime.h"
#include "storage/sst/nodes/exact_node_record.h"

namespace velk {

namespace {

// One batch's rows in ascending id order (equal ids in batch order) and
// their records packed end to end.
struct AheadBatch {
  std::vector<NodeSstRow> rows;
  std::vector<uint8_t> bytes;
  // End of each row's record in `bytes`; rows past a failed encode have
  // none and are dropped.
  std::vector<size_t> ends;
};

}  // namespace

struct ExactRecordsAhead::State {
  explicit State(uint64_t max) : max_bytes(max) {}

  const uint64_t max_bytes;
  std::mutex mu;
  std::deque<Collect> queued;
  std::vector<runtime::Future<void>> drainers;
  bool draining = false;
  uint64_t held_bytes = 0;
  // Finished batches, oldest first; read without the lock once settled.
  std::vector<std::unique_ptr<AheadBatch>> done;

  void drain() {
    for (;;) {
      Collect collect;
      {
        std::lock_guard lock(mu);
        if (queued.empty() || held_bytes >= max_bytes) {
          queued.clear();
          draining = false;
          return;
        }
        collect = std::move(queued.front());
        queued.pop_front();
      }
      profile::TimedScope timed("exact_ahead::encode");
      auto batch = std::make_unique<AheadBatch>();
      batch->rows = collect();
      const auto by_id = [](const NodeSstRow& a, const NodeSstRow& b) { return a.node_id < b.node_id; };
      // A load commits its nodes in id order, mostly: then the sort would
      // only confirm it.
      if (!std::is_sorted(batch->rows.begin(), batch->rows.end(), by_id)) {
        std::stable_sort(batch->rows.begin(), batch->rows.end(), by_id);
      }
      // Room for every record at once: growing the buffer record by record
      // copied it into fresh pages again and again.
      batch->bytes.reserve(exact_node_record::encode_room(batch->rows));
      exact_node_record::Encoder encoder;
      batch->ends.reserve(batch->rows.size());
      uint64_t payload_bytes = 0;
      for (const NodeSstRow& row : batch->rows) {
        // A row the encoder refuses is encoded again by the flush, which
        // reports it there.
        if (!encoder.encode_into(row, batch->bytes)) break;
        batch->ends.push_back(batch->bytes.size());
        payload_bytes += row.payload.size();
      }
      batch->rows.resize(batch->ends.size());
      std::lock_guard lock(mu);
      const uint64_t n = payload_bytes + batch->bytes.size();
      if (held_bytes + n > max_bytes) {
        held_bytes = max_bytes;
        continue;
      }
      held_bytes += n;
      done.push_back(std::move(batch));
    }
  }
};

std::shared_ptr<ExactRecordsAhead> ExactRecordsAhead::from_env() {
  if (env::get(std::string(kExactRecordsAheadVar)).value_or("") == "0") return nullptr;
  return std::make_shared<ExactRecordsAhead>();
}

ExactRecordsAhead::ExactRecordsAhead(uint64_t max_bytes) : state_(std::make_shared<State>(max_bytes)) {}

ExactRecordsAhead::~ExactRecordsAhead() = default;

void ExactRecordsAhead::add(Collect collect, runtime::Runtime& rt) {
  std::lock_guard lock(state_->mu);
  if (state_->held_bytes >= state_->max_bytes) {
    // What the batch holds is let go on the pool, as the commit would.
    rt.spawn_blocking([dropped = std::move(collect)] {});
    return;
  }
  state_->queued.push_back(std::move(collect));
  if (state_->draining) return;
  state_->draining = true;
  // The task holds the state: a flush that took this object may end first.
  state_->drainers.push_back(rt.spawn_blocking([state = state_] { state->drain(); }));
}

void ExactRecordsAhead::settle() {
  for (;;) {
    std::vector<runtime::Future<void>> drainers;
    {
      std::lock_guard lock(state_->mu);
      drainers.swap(state_->drainers);
    }
    if (drainers.empty()) return;
    for (auto& d : drainers) (void)d.try_get();
  }
}

namespace {

size_t ahead_lower_bound(const AheadBatch& batch, size_t from, size_t to, const NodeId& id) {
  return static_cast<size_t>(std::lower_bound(batch.rows.begin() + from, batch.rows.begin() + to, id,
                                              [](const NodeSstRow& r, const NodeId& i) { return r.node_id < i; }) -
                             batch.rows.begin());
}

// The record of `row` among the batch's rows of its id from `at` on.
std::span<const uint8_t> ahead_record_at(const AheadBatch& batch, size_t at, const NodeSstRow& row) {
  const std::string_view payload = row.payload.view();
  for (size_t i = at; i < batch.rows.size() && batch.rows[i].node_id == row.node_id; ++i) {
    const NodeSstRow& r = batch.rows[i];
    // The record is made of the LSN and the payload bytes alone.
    if (r.lsn != row.lsn || static_cast<bool>(r.payload) != static_cast<bool>(row.payload) ||
        r.payload.view() != payload) {
      continue;
    }
    const size_t begin = i == 0 ? 0 : batch.ends[i - 1];
    return std::span<const uint8_t>(batch.bytes.data() + begin, batch.ends[i] - begin);
  }
  return {};
}

}  // namespace

std::span<const uint8_t> ExactRecordsAhead::find(const NodeSstRow& row) const {
  for (auto b = state_->done.rbegin(); b != state_->done.rend(); ++b) {
    const AheadBatch& batch = **b;
    const std::span<const uint8_t> record =
        ahead_record_at(batch, ahead_lower_bound(batch, 0, batch.rows.size(), row.node_id), row);
    if (!record.empty()) return record;
  }
  return {};
}

ExactRecordsAhead::Walk::Walk(const ExactRecordsAhead& ahead)
    : state_(ahead.state_.get()), at_(ahead.state_->done.size(), 0) {}

std::span<const uint8_t> ExactRecordsAhead::Walk::find(const NodeSstRow& row) {
  for (size_t b = state_->done.size(); b-- > 0;) {
    const AheadBatch& batch = *state_->done[b];
    const size_t n = batch.rows.size();
    size_t& at = at_[b];
    if (at > 0 && !(batch.rows[at - 1].node_id < row.node_id)) {
      // Behind the last id: searched anew.
      at = ahead_lower_bound(batch, 0, at, row.node_id);
    } else {
      // Ahead: doubling steps, then a search within the last one. Rows
      // asked in order mostly stop at the first step.
      size_t step = 1, lo = at;
      while (lo + step <= n && batch.rows[lo + step - 1].node_id < row.node_id) {
        lo += step;
        step *= 2;
      }
      at = ahead_lower_bound(batch, lo, std::min(n, lo + step - 1), row.node_id);
    }
    const std::span<const uint8_t> record = ahead_record_at(batch, at, row);
    if (!record.empty()) return record;
  }
  return {};
}

size_t ExactRecordsAhead::encoded_rows() const {
  std::lock_guard lock(state_->mu);
  size_t n = 0;
  for (const auto& b : state_->done) n += b->rows.size();
  return n;
}

}  // namespace velk
