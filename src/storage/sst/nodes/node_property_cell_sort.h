#pragma once

// The external sort that turns the writer's row-ordered cells into one stream
// ordered by (property name, node id, ordinal) in bounded memory: cells are
// buffered up to the sort budget, sorted and spilled as run files, runs are
// merged in tiers while the build goes on, and the remaining runs are merged
// at the end. Value bytes never enter the sort; a cell refers to them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/sst/nodes/node_property_pages.h"
#include "storage/store/spool_stream.h"

namespace velk {

struct NodePropertyCell {
  std::string name;
  NodeIdBytes node_id{};
  uint64_t ordinal = 0;
  uint64_t value_offset = 0;
  uint32_t value_length = 0;  // 0 for Null
  uint32_t value_crc = 0;     // 0 for Null
  uint8_t state = 0;          // 0 Null, 1 a value

  // What the sort charges for keeping the cell in memory.
  uint64_t retained() const { return name.size() + 96; }
  bool operator==(const NodePropertyCell&) const = default;
};

bool node_property_cell_less(const NodePropertyCell& a, const NodePropertyCell& b);

// Scratch record of a run file: 52 bytes (name length u32, node id, ordinal,
// state, 3 reserved, value offset, value length, value CRC, record CRC over
// bytes 0..47 and the name), then the name.
void encode_scratch_record(const NodePropertyCell& cell, std::vector<uint8_t>& out);

// One sorted run file; its record count travels in memory.
struct NodePropertyRun {
  SpoolStream file;
  uint64_t count = 0;
};

// Yields the records of several runs in sort order.
class NodePropertyCellMerge {
 public:
  // Opens a merge over rewound runs.
  static StorageResult<NodePropertyCellMerge> open(std::vector<NodePropertyRun> runs);
  NodePropertyCellMerge(NodePropertyCellMerge&&) noexcept;
  NodePropertyCellMerge& operator=(NodePropertyCellMerge&&) noexcept;
  ~NodePropertyCellMerge();

  // The next cell, nothing at the end.
  StorageResult<std::optional<NodePropertyCell>> next();
  size_t run_count() const;

 private:
  struct State;
  explicit NodePropertyCellMerge(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

class NodePropertyCellSort {
 public:
  // `sort_memory` is the limit of the same name; the cells may take it less
  // 16 KiB.
  explicit NodePropertyCellSort(uint64_t sort_memory);

  uint64_t budget() const { return budget_; }
  // Runs merged at once: the budget over the largest cell, within 2..32.
  uint64_t fan_in() const;

  StorageResult<void> push(NodePropertyCell cell);
  // Sorts the buffer into a run file and merges full levels.
  StorageResult<void> spill();
  // Spills, reduces the runs to at most the fan-in and opens the final merge.
  StorageResult<NodePropertyCellMerge> finish();

  // Runs held in all levels.
  size_t run_count() const;
  // The larger of the highest buffered total + 16 KiB and the largest cell
  // times the runs of the final merge.
  uint64_t peak_sort_bytes() const { return peak_sort_bytes_; }

  StorageResult<NodePropertyRun> merge_runs(std::vector<NodePropertyRun> runs) const;

 private:
  uint64_t budget_;
  std::vector<NodePropertyCell> buffer_;
  uint64_t retained_ = 0;
  uint64_t largest_ = 0;
  uint64_t highest_total_ = 0;
  uint64_t peak_sort_bytes_ = 0;
  std::vector<std::vector<NodePropertyRun>> levels_;
};

}  // namespace velk
