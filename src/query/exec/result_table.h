#pragma once

// A statement's result held by column: one vector of values per output
// column, all as long as the result. Rows of a large result cost one value
// per cell instead of a map per row, and column readers (Arrow) walk one
// contiguous vector.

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
  const std::vector<RuntimeValue>& column(size_t c) const { return columns_[c]; }
  const RuntimeValue& at(size_t row, size_t column) const { return columns_[column][row]; }

  void reserve(size_t rows);
  // Appends one row whose cell of column c is taken from `cells[c]`.
  void append(std::span<RuntimeValue> cells);

 private:
  std::vector<std::vector<RuntimeValue>> columns_;
  size_t rows_ = 0;
};

}  // namespace velk::exec
