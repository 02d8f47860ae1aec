#pragma once

// A statement's result held by column: the values of each output column,
// all columns as long as the result. Rows of a large result cost one value
// per cell instead of a map per row, and column readers (Arrow) walk one
// column at a time. A column grows by chunks, so appending never moves the
// values already held.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "query/exec/values/value.h"

namespace velk::exec {

class ResultTable {
 public:
  ResultTable() = default;
  explicit ResultTable(size_t width) : columns_(width) {}

  // `rows` moved into columns named `names`: a binding of another name is
  // dropped and a column a row lacks holds NULL there.
  static ResultTable from_rows(std::span<const std::string> names, std::vector<Row> rows);

  size_t width() const { return columns_.size(); }
  size_t size() const { return rows_; }
  bool empty() const { return rows_ == 0; }
  const RuntimeValue& at(size_t row, size_t column) const { return columns_[column][row / kChunkRows][row % kChunkRows]; }

  // Appends one row whose cell of column c is taken from `cells[c]`.
  void append(std::span<RuntimeValue> cells);
  // Bytes of the cells themselves (not what strings or lists hold).
  uint64_t cell_bytes() const;

 private:
  static constexpr size_t kChunkRows = 4096;
  using Chunk = std::vector<RuntimeValue>;

  // The cell of column c in the row being appended, a chunk opened as needed.
  RuntimeValue& next_cell(size_t c);

  std::vector<std::vector<Chunk>> columns_;
  size_t rows_ = 0;
};

}  // namespace velk::exec
