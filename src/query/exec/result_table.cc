#include "query/exec/result_table.h"

#include <string_view>
#include <unordered_set>
#include <utility>

namespace velk::exec {

RuntimeValue& ResultTable::next_cell(size_t c) {
  std::vector<Chunk>& chunks = columns_[c];
  if (rows_ % kChunkRows == 0) {
    chunks.emplace_back();
    // The first chunk grows as needed: a small result stays small.
    if (rows_ > 0) chunks.back().reserve(kChunkRows);
  }
  return chunks.back().emplace_back();
}

ResultTable ResultTable::from_rows(std::span<const std::string> names, std::vector<Row> rows) {
  ResultTable t(names.size());
  // A name listed twice reads the same binding twice: only its last column
  // may take it.
  std::vector<bool> read_again(names.size(), false);
  std::unordered_set<std::string_view> read_later;
  for (size_t c = names.size(); c-- > 0;) read_again[c] = !read_later.insert(names[c]).second;
  for (Row& row : rows) {
    for (size_t c = 0; c < names.size(); ++c) {
      RuntimeValue* v = row.get_mut(names[c]);
      if (!v) {
        t.next_cell(c);
      } else if (read_again[c]) {
        t.next_cell(c) = *v;
      } else {
        t.next_cell(c) = std::move(*v);
      }
    }
    ++t.rows_;
    // The row's storage goes as soon as its values have moved.
    row = Row();
  }
  return t;
}

void ResultTable::append(std::span<RuntimeValue> cells) {
  for (size_t c = 0; c < columns_.size(); ++c) next_cell(c) = std::move(cells[c]);
  ++rows_;
}

uint64_t ResultTable::cell_bytes() const {
  uint64_t bytes = 0;
  for (const auto& chunks : columns_) {
    for (const Chunk& chunk : chunks) bytes += chunk.capacity() * sizeof(RuntimeValue);
  }
  return bytes;
}

}  // namespace velk::exec
