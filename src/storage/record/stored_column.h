#pragma once

// One property's cells by table row, kept for repeated column-wise reads
// (aggregates over tables) in as few bytes as their kinds allow: numbers as
// 8-byte words with a bit per row marking Floats, texts as end offsets into
// one buffer, and one Value per present cell only once other kinds (or
// numbers and texts together) meet. A stored null reads as a missing cell,
// as the readers of the column treat both alike.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/record/value.h"

namespace velk {

class StoredColumn {
 public:
  // Empty: no present cell yet.
  enum class Form : uint8_t { Empty, Numbers, Texts, Values };

  StoredColumn() = default;
  explicit StoredColumn(size_t rows) : rows_(rows), present_((rows + 63) / 64, 0) {}

  size_t rows() const { return rows_; }
  Form form() const { return form_; }
  // Sets row `row`'s cell; rows come in strictly ascending order (false,
  // with nothing set, otherwise or past rows()). A null leaves it missing.
  bool append(size_t row, Value value);

  bool present(size_t row) const { return (present_[row >> 6] >> (row & 63)) & 1; }
  // Numbers, present rows.
  bool is_float(size_t row) const { return (floats_[row >> 6] >> (row & 63)) & 1; }
  int64_t i64(size_t row) const { return static_cast<int64_t>(words_[row]); }
  double f64(size_t row) const;
  // Texts, present rows.
  std::string_view text(size_t row) const {
    const size_t begin = row == 0 ? 0 : ends_[row - 1];
    return std::string_view(text_).substr(begin, ends_[row] - begin);
  }
  // Values, present rows.
  const Value& value(size_t row) const { return values_[slots_[row]]; }
  // The cell as a Value (Null when missing), whatever the form.
  Value value_at(size_t row) const;

  // Gives back what the appends over-reserved; the column takes no append
  // after it.
  void seal();
  // Heap bytes held, beyond what the Values themselves point to.
  uint64_t heap_bytes() const;
  const std::vector<Value>& held_values() const { return values_; }

 private:
  void to_values();

  Form form_ = Form::Empty;
  size_t rows_ = 0;
  // The next row an append may set.
  size_t next_ = 0;
  std::vector<uint64_t> present_;
  std::vector<uint64_t> floats_;
  std::vector<uint64_t> words_;
  // Texts: per row, the end of its text (a missing row's text is empty).
  std::vector<uint64_t> ends_;
  std::string text_;
  // Values: per row, its place in values_ (present rows only).
  std::vector<uint32_t> slots_;
  std::vector<Value> values_;
};

}  // namespace velk
