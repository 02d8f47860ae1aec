#pragma once

// The merge of the version tables of a run of adjacent delta segments: walks
// every source table in NodeId order and reduces the versions one NodeId has
// across the sources to a single winner, the highest LSN. It sees version
// records only; the DeltaRun compactions rebuild the winners' payloads.

#include <cstdint>
#include <span>
#include <vector>

#include "storage/search/version_reader.h"
#include "storage/search/version_table.h"
#include "storage/storage_error.h"

namespace velk {

using search_delta::SearchVersionRecord;

// What one DeltaRun compaction read and wrote, for logs and metrics.
struct DeltaRunCounters {
  std::uint64_t input_bytes = 0;
  std::uint64_t source_version_records = 0;
  std::uint64_t reconciled_winners = 0;
  std::uint64_t output_bytes = 0;
  std::uint64_t elapsed_millis = 0;
};

class DeltaRunMergeCursor {
 public:
  // `sources` in selection order; a source's position breaks ties. Reads
  // the first page of each. Fewer than two sources, a table without pages
  // or one beginning with an empty page fail.
  static StorageResult<DeltaRunMergeCursor> open(std::vector<search_delta::SearchVersionTable> sources);

  // Up to `batch_limit` winners, one per NodeId, ascending and continuing
  // from the previous batch; empty once the merge is exhausted. Pages are
  // read only when a source's loaded page is used up.
  StorageResult<std::vector<SearchVersionRecord>> next_batch(std::uint64_t batch_limit);

  // The record counts of all sources, summed at open.
  std::uint64_t source_record_count() const { return source_record_count_; }
  // Winners emitted so far.
  std::uint64_t touched_row_count() const { return touched_row_count_; }

 private:
  struct Source {
    search_delta::SearchVersionTable table;
    std::vector<SearchVersionRecord> page;
    std::uint64_t page_index = 0;
    std::uint64_t position = 0;
  };
  struct HeapEntry {
    NodeId node_id;
    std::size_t source = 0;
  };

  DeltaRunMergeCursor() = default;
  StorageResult<void> advance(std::size_t s);
  void push(HeapEntry e);
  HeapEntry pop();

  std::vector<Source> sources_;
  std::vector<HeapEntry> heap_;
  std::uint64_t source_record_count_ = 0;
  std::uint64_t touched_row_count_ = 0;
};

// The winner of the versions one NodeId has across sources (given in source
// order): the highest LSN; of equal versions the first. LSN 0, a live record
// with the suppress sentinel, mixed NodeIds or two different versions at one
// LSN are Corrupted at "<search-delta-version-tables>".
StorageResult<SearchVersionRecord> reconcile_version_group(std::span<const SearchVersionRecord> group);

}  // namespace velk
