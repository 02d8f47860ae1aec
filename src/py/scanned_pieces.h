#pragma once

// Arrow buffers written straight from a label scan's pieces: each piece's
// rows are copied once, into the output buffers, with no joined copy of the
// scan between.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "py/arrow_columns.h"
#include "storage/record/property_columns.h"

namespace velk::py {

// The cell of row `row` of a stored column, as the Arrow writer reads it.
ArrowCell stored_cell(const PropertyColumn& column, size_t row);

// Rows of the pieces by their place in the result.
class PieceRows {
 public:
  explicit PieceRows(const NodeColumnPieces& pieces);
  size_t rows() const { return rows_; }
  const NodeColumnPieces& pieces() const { return pieces_; }
  // Per run, its first row in the result.
  const std::vector<size_t>& starts() const { return starts_; }
  // The run holding result row `i`, and the row's place in the run's
  // source.
  std::pair<size_t, size_t> locate(size_t i) const;

 private:
  const NodeColumnPieces& pieces_;
  std::vector<size_t> starts_;
  size_t rows_ = 0;
};

// One property's column of the result: per run, the source column that
// holds the name for some row of the run, or none.
struct PieceColumn {
  std::string_view name;
  std::vector<const PropertyColumn*> at;
};

// The result's property columns in byte order of their names: those whose
// name some row holds (NULL included), as joining the runs would make them.
std::vector<PieceColumn> piece_columns(const PieceRows& rows);

// One property column of a scan's pieces, cell by cell.
class PieceProperty final : public ArrowColumnSource {
 public:
  PieceProperty(const PieceRows& rows, const PieceColumn& column) : rows_(rows), column_(column) {}
  size_t size() const override { return rows_.rows(); }
  ArrowCell cell(size_t i) const override;
  PyObject* py_cell(size_t i) const override;

 private:
  // The source column and its row; none where the row lacks the property.
  std::pair<const PropertyColumn*, size_t> at(size_t i) const;

  const PieceRows& rows_;
  const PieceColumn& column_;
};

// The items of a scan's labels lists: item k is a name of the row whose
// list offsets hold k.
class PieceLabelItems final : public ArrowColumnSource {
 public:
  PieceLabelItems(const PieceRows& rows, std::span<const int32_t> offsets) : rows_(rows), offsets_(offsets) {}
  size_t size() const override { return offsets_.empty() ? 0 : static_cast<size_t>(offsets_.back()); }
  ArrowCell cell(size_t k) const override { return ArrowCell::of_string(item(k)); }
  PyObject* py_cell(size_t k) const override;

 private:
  std::string_view item(size_t k) const;

  const PieceRows& rows_;
  std::span<const int32_t> offsets_;
};

// Whether the fixed columns can be written from the pieces (every label
// valid UTF-8, the text within 32-bit offsets, at least one label in all);
// otherwise the caller joins the pieces first.
bool plain_piece_labels(const PieceRows& rows);

// The id column's buffers, sized for every row and filled by
// write_piece_ids in ranges; none when the id text outgrows 32-bit offsets.
std::optional<PreparedColumn> piece_id_buffers(const PieceRows& rows);
void write_piece_ids(const PieceRows& rows, PreparedColumn& col, size_t from, size_t to);
// A string column's buffers for `n` ids of 36 characters each, offsets
// and text left for the caller to write.
PreparedColumn id_text_buffers(size_t n);
// Each row's first label (plain_piece_labels holds).
PreparedColumn piece_first_labels(const PieceRows& rows);
// The labels column: each row's list offsets into the items, and the items
// (plain_piece_labels holds).
struct PieceLabelLists {
  std::vector<int32_t> offsets;
  PreparedColumn items;
};
PieceLabelLists piece_label_lists(const PieceRows& rows);
// The lsn or schema-version column (`field`); none when a value passes
// int64 (pyarrow then infers the column from its cells).
std::optional<PreparedColumn> piece_unsigned(const PieceRows& rows, std::vector<uint64_t> NodeColumns::*field);
// A property column's buffers where every source holds one plain kind, else
// what prepare_column gives from `source` (the same column's cells).
std::optional<PreparedColumn> piece_property(const PieceRows& rows, const PieceColumn& column,
                                             const ArrowColumnSource& source);

}  // namespace velk::py
