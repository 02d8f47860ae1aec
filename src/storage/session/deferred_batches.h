#pragma once

// Large batches made durable one after another whose entry into the memtable
// waits, so that they enter it in one merge: each commit of a bulk load
// would otherwise rewrite most leaves of a map that keeps growing. Records
// are numbered across the batches in commit order.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "storage/memtable/memtable.h"
#include "storage/memtable/staged_order.h"
#include "storage/wal/segment_builder.h"

namespace velk {

class DeferredBatches final : public StagedRecords {
 public:
  // Whether a batch with this order can follow the ones held.
  bool can_take(const StagedOrder& batch_order) const { return order_.can_append(batch_order); }
  // Takes a durable batch and its key order (which covers every record).
  void take(wal::SegmentBuilder&& batch, StagedOrder&& batch_order) {
    starts_.push_back(total_);
    total_ += batch.size();
    order_.append(std::move(batch_order));
    parts_.push_back(std::move(batch));
  }

  bool empty() const { return total_ == 0; }
  const StagedOrder& order() const { return order_; }

  size_t size() const override { return total_; }
  MemtableRecord at(size_t i) const override {
    const auto [p, j] = locate(i);
    return parts_[p].at(j);
  }
  MemtableEntry entry(size_t i) const override {
    const auto [p, j] = locate(i);
    return parts_[p].entry(j);
  }
  void prefetch(size_t i) const override {
    const auto [p, j] = locate(i);
    parts_[p].prefetch(j);
  }

 private:
  std::pair<size_t, size_t> locate(size_t i) const {
    const size_t p = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), i) - starts_.begin()) - 1;
    return {p, i - starts_[p]};
  }

  std::vector<wal::SegmentBuilder> parts_;
  std::vector<size_t> starts_;
  StagedOrder order_;
  size_t total_ = 0;
};

}  // namespace velk
