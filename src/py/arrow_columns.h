#pragma once

// Columns of pyarrow Arrays for to_arrow() and scan_label_arrow(): plain
// columns written straight into Arrow buffers, any other left to pyarrow's
// inference over the cells as Python objects.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "py/pyapi.h"

namespace velk::py {

// One cell as the column writer reads it. Other is anything that is not
// NULL nor one of the plain kinds.
struct ArrowCell {
  enum class Kind : uint8_t { Null, Integer, Float, Bool, String, Other };
  Kind kind = Kind::Null;
  int64_t integer = 0;
  double real = 0;
  bool boolean = false;
  std::string_view text;

  static ArrowCell null() { return {}; }
  static ArrowCell other() { return {.kind = Kind::Other}; }
  static ArrowCell of_integer(int64_t v) { return {.kind = Kind::Integer, .integer = v}; }
  static ArrowCell of_float(double v) { return {.kind = Kind::Float, .real = v}; }
  static ArrowCell of_bool(bool v) { return {.kind = Kind::Bool, .boolean = v}; }
  static ArrowCell of_string(std::string_view v) { return {.kind = Kind::String, .text = v}; }
};

// The cells of one column, read by index.
class ArrowColumnSource {
 public:
  virtual ~ArrowColumnSource() = default;
  virtual size_t size() const = 0;
  // Cell `i`; its text stays valid until the next call.
  virtual ArrowCell cell(size_t i) const = 0;
  // Cell `i` as the Python object pyarrow infers from; null with the error
  // set.
  virtual PyObject* py_cell(size_t i) const = 0;
};

// The column as a pyarrow Array. When every cell is NULL or of one plain
// kind whose Python values pyarrow would infer as one type, Integer (int64),
// Float (double), Bool (bool) or String (utf8, valid and within 32-bit
// offsets), it is built from buffers; otherwise (mixed kinds, all NULL,
// invalid UTF-8, over 2 GiB of text, any Other) pyarrow.array infers it from
// the Python cells, with the same type or error. Null with the error set
// when pyarrow fails.
PyRef arrow_column(PyObject* pyarrow, const ArrowColumnSource& source);

// Whether the pending exception is pyarrow's refusal of a column's values
// (an instance of pyarrow.ArrowException), as when one column mixes kinds
// no single Arrow type holds (a list and a str, an int and a str).
bool pending_arrow_refusal(PyObject* pyarrow);

// arrow_column, with a refusal by pyarrow replaced by a RuntimeError that
// names column `name` and the kinds of values met, and where they meet when
// they are nested ("column 'n' cannot be converted to Arrow: its values at
// properties.aliases mix the kinds list, str"); pyarrow's exception is its
// cause.
PyRef arrow_column_named(PyObject* pyarrow, const ArrowColumnSource& source, std::string_view name);

// A list<string> column whose row i holds the cells [offsets[i],
// offsets[i + 1]) of `items`, built from buffers: what pyarrow infers from
// lists of str when at least one row holds an item. Null without an error
// set when `items` is not a column of valid strings without NULL, or holds
// none (the caller then infers from Python lists); null with the error set
// when pyarrow fails.
PyRef string_list_column(PyObject* pyarrow, const ArrowColumnSource& items, std::span<const int32_t> offsets);

// The column's cells as Python objects, one per cell (a new list).
PyRef python_cells(const ArrowColumnSource& source);

}  // namespace velk::py
