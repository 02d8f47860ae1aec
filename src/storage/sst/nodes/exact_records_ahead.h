#pragma once

// Exact node records encoded before the flush that stores them. A bulk load
// leaves a core idle while its batches commit, and at flush the records
// (one zstd frame each) are the largest single cost of the table build, on
// cores every other part of the build wants too. The flush takes a record
// from here only for a row of the same id, LSN and payload bytes, so its
// bytes are those it would have encoded itself.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "storage/sst/nodes/node_sst_row.h"

namespace velk {

namespace runtime {
class Runtime;
}

// "0" turns the encoding ahead off (each flush encodes every record), read
// when a writer session opens.
inline constexpr std::string_view kExactRecordsAheadVar = "VELKDB_EXACT_RECORDS_AHEAD";

class ExactRecordsAhead {
  struct State;

 public:
  // A fresh object, or null when the variable turns it off.
  static std::shared_ptr<ExactRecordsAhead> from_env();

  // Encoded and payload bytes held at most; a batch beyond it is left to
  // the flush.
  static constexpr uint64_t kDefaultMaxBytes = uint64_t{128} << 20;

  // Returns a durable batch's node rows (tombstones left out) in any order.
  using Collect = std::move_only_function<std::vector<NodeSstRow>()>;

  explicit ExactRecordsAhead(uint64_t max_bytes = kDefaultMaxBytes);
  ~ExactRecordsAhead();
  ExactRecordsAhead(const ExactRecordsAhead&) = delete;
  ExactRecordsAhead& operator=(const ExactRecordsAhead&) = delete;

  // Queues a batch: one blocking-pool task of `rt` at a time collects and
  // encodes the queued batches in turn, so a load gives up at most one core
  // to them.
  void add(Collect collect, runtime::Runtime& rt);

  // Waits for the queued batches (one whose task was dropped with the
  // runtime stays unencoded). Only `find` may follow, from any thread.
  void settle();

  // The record encoded ahead for `row` (same id, LSN and payload bytes;
  // the newest batch first), else empty.
  std::span<const uint8_t> find(const NodeSstRow& row) const;

  // `find` for rows asked in ascending id order, as a flush asks them:
  // each batch is walked forward from the last row's place instead of
  // searched anew. A row out of order is still found, by a search.
  class Walk {
   public:
    explicit Walk(const ExactRecordsAhead& ahead);
    std::span<const uint8_t> find(const NodeSstRow& row);

   private:
    const State* state_;
    std::vector<size_t> at_;  // per batch: the first row not below the last id
  };

  // Rows encoded so far; for tests.
  size_t encoded_rows() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velk
