#include "query/exec/result_table.h"

#include <utility>

namespace velk::exec {

ResultTable ResultTable::from_rows(std::span<const std::string> names, std::vector<Row> rows) {
  ResultTable t(names.size());
  t.reserve(rows.size());
  // A name listed twice reads the same binding twice: only its last column
  // may take it.
  std::vector<bool> read_again(names.size(), false);
  for (size_t c = 0; c < names.size(); ++c) {
    for (size_t d = c + 1; d < names.size(); ++d) read_again[c] = read_again[c] || names[d] == names[c];
  }
  for (Row& row : rows) {
    for (size_t c = 0; c < names.size(); ++c) {
      RuntimeValue* v = row.get_mut(names[c]);
      if (!v) {
        t.columns_[c].emplace_back();
      } else if (read_again[c]) {
        t.columns_[c].push_back(*v);
      } else {
        t.columns_[c].push_back(std::move(*v));
      }
    }
    ++t.rows_;
    // The row's storage goes as soon as its values have moved.
    row = Row();
  }
  return t;
}

void ResultTable::reserve(size_t rows) {
  for (auto& column : columns_) column.reserve(rows);
}

void ResultTable::append(std::span<RuntimeValue> cells) {
  for (size_t c = 0; c < columns_.size(); ++c) columns_[c].push_back(std::move(cells[c]));
  ++rows_;
}

}  // namespace velk::exec
