#pragma once

// A statement's result held by column: the values of each output column,
// all columns as long as the result. A column grows by chunks, so appending
// never moves the values already held. A chunk whose cells are all of one
// plain kind (Integer, Float, Boolean or String, NULLs among them) keeps
// them typed: 8 bytes a cell, strings in one byte arena, instead of a
// 40-byte value per cell. The first cell of another kind turns the chunk
// into values, which hold anything.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "query/exec/values/value.h"

namespace velk::exec {

class ResultTable {
 public:
  // General keeps every chunk as values (the layout before typed chunks).
  enum class Layout : uint8_t { Typed, General };

  // One cell as read. `value` is set for a chunk of values; otherwise the
  // cell is NULL or the plain kind's field holds it.
  struct Cell {
    RuntimeValue::Kind kind = RuntimeValue::Kind::Null;
    int64_t integer = 0;
    double real = 0;
    bool boolean = false;
    std::string_view text;
    const RuntimeValue* value = nullptr;
  };

  ResultTable() = default;
  explicit ResultTable(size_t width, Layout layout = default_layout()) : columns_(width), layout_(layout) {}

  // General when VELKDB_RESULT_GENERAL_CELLS=1, to compare with typed chunks.
  static Layout default_layout();

  // `rows` moved into columns named `names`: a binding of another name is
  // dropped and a column a row lacks holds NULL there.
  static ResultTable from_rows(std::span<const std::string> names, std::vector<Row> rows);

  size_t width() const { return columns_.size(); }
  size_t size() const { return rows_; }
  bool empty() const { return rows_ == 0; }
  // Text of a String cell stays valid as long as the table.
  Cell cell(size_t row, size_t column) const;
  // The cell as a value of its own.
  RuntimeValue value(size_t row, size_t column) const;
  // What a cell read stands for, as a value of its own.
  static RuntimeValue value_of(const Cell& c);

  // Appends one row whose cell of column c is taken from `cells[c]`.
  void append(std::span<RuntimeValue> cells);
  // Bytes the chunks hold: typed cells with their text, and values (not
  // what a value's string or list holds).
  uint64_t cell_bytes() const;

 private:
  static constexpr size_t kChunkRows = 4096;
  // Nulls: every cell so far is NULL, no kind chosen yet.
  enum class Form : uint8_t { Nulls, Integer, Float, Bool, String, Values };

  struct Chunk {
    Form form = Form::Nulls;
    bool full_size = false;  // reserve a whole chunk on the first cell
    uint32_t count = 0;
    std::vector<uint64_t> nulls;   // a bit per cell, allocated at the first NULL
    std::vector<uint64_t> words;   // Integer, Float (bits) and Bool cells
    // String cells: end of each in `text`. A chunk's text stays within
    // 32-bit ends (4 GiB); past them the chunk turns into values.
    std::vector<uint32_t> ends;
    std::string text;
    std::vector<RuntimeValue> values;
  };

  // Moves `v` into the next cell of column c, opening a chunk as needed.
  void put(size_t c, RuntimeValue&& v);
  static void put_in(Chunk& k, RuntimeValue&& v);
  static void to_values(Chunk& k);
  static Cell cell_of(const Chunk& k, size_t i);

  std::vector<std::vector<Chunk>> columns_;
  size_t rows_ = 0;
  Layout layout_ = Layout::Typed;
};

}  // namespace velk::exec
