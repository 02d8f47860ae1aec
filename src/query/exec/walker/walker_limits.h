#pragma once

// The query deadline, row cap and memory budget as the executor's operators
// test them.

#include <cstdint>
#include <optional>
#include <vector>

#include "query/exec/query_error.h"
#include "query/exec/result_table.h"
#include "query/exec/walker/walker.h"

namespace velk::exec::walker {

// Reaching the deadline is exceeding it.
bool deadline_exceeded(const ExecEnv& env);
std::optional<uint64_t> current_row_cap(const ExecEnv& env);

// Timeout once the deadline has been reached.
ExecResult<void> check_deadline(const ExecEnv& env);
// RowCap when `rows` is above the cap; exactly cap rows pass.
ExecResult<void> check_row_cap(const ExecEnv& env, uint64_t rows);

// Rows are counted in batches, never value by value: one sampled row stands
// for every row of its batch.
inline constexpr size_t kChargeBatchRows = 1024;

// Heap bytes of one row: its entries and what its values hold, long lists
// and maps estimated from their first items.
uint64_t row_bytes(const Row& row);
uint64_t value_bytes(const RuntimeValue& value);
// A batch of rows: the vector's capacity and size() copies of a middle row.
uint64_t batch_bytes(const std::vector<Row>& rows);
// A result table: its cells and its middle row's values once per row.
uint64_t table_bytes(const ResultTable& table);
// a * b, or the largest value when that overflows.
uint64_t saturating_mul(uint64_t a, uint64_t b);

// Adds `bytes` to what the query holds; MemoryBudget once that passes the
// budget (the bytes stay charged either way).
ExecResult<void> charge_memory(const ExecEnv& env, uint64_t bytes);

// Gives back on destruction everything charged since construction: what a
// plan node's children held is released once the node has consumed it.
class MemoryScope {
 public:
  explicit MemoryScope(const ExecEnv& env);
  ~MemoryScope();
  MemoryScope(const MemoryScope&) = delete;
  MemoryScope& operator=(const MemoryScope&) = delete;

 private:
  const runtime::QueryContext* limits_;
  uint64_t mark_ = 0;
};

// The rows one operator holds while it builds its output. update() sets the
// bytes held now; the destructor gives them back.
class HeldRows {
 public:
  explicit HeldRows(const ExecEnv& env);
  ~HeldRows();
  HeldRows(const HeldRows&) = delete;
  HeldRows& operator=(const HeldRows&) = delete;

  bool active() const { return limits_ != nullptr; }
  ExecResult<void> update(uint64_t bytes);
  // update(batch_bytes(rows)) each time `rows` has grown by a batch.
  ExecResult<void> grown(const std::vector<Row>& rows) {
    if (rows.size() < next_) return {};
    next_ = rows.size() + kChargeBatchRows;
    return update(batch_bytes(rows));
  }

 private:
  const runtime::QueryContext* limits_;
  uint64_t held_ = 0;
  size_t next_ = kChargeBatchRows;
};

}  // namespace velk::exec::walker
