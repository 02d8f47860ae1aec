#pragma once

// Columns of pyarrow Arrays for to_arrow() and scan_label_arrow(): plain
// columns written straight into Arrow buffers, any other left to pyarrow's
// inference over the cells as Python objects.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
  // Bytes of all String cells when cheap to know (0 when not): the text
  // buffer is made that size at once instead of growing by doubling.
  virtual size_t text_bytes() const { return 0; }
};

// A plain column's Arrow buffers, filled without touching Python: the
// validity bitmap (empty without NULLs), 8-byte values or bits, or offsets
// and text for strings.
struct PreparedColumn {
  ArrowCell::Kind kind = ArrowCell::Kind::Null;
  size_t length = 0;
  size_t nulls = 0;
  std::vector<uint8_t> validity;
  std::vector<char> values;
  std::vector<int32_t> offsets;
  std::string text;
};

// When set on, every column is inferred by pyarrow from Python values, as
// the simple road does: for checking the buffers against it.
inline constexpr const char* kArrowFromPythonVar = "VELKDB_ARROW_FROM_PYTHON";
bool arrow_from_python();

// The buffers of `source` when arrow_column would build it from buffers,
// none when pyarrow must infer it. Reads cells only (never py_cell), so it
// may run without the interpreter lock, one column per thread.
std::optional<PreparedColumn> prepare_column(const ArrowColumnSource& source);
// The items of a list<string> column, as string_list_column takes them.
std::optional<PreparedColumn> prepare_string_items(const ArrowColumnSource& items);

// The column as a pyarrow Array. When every cell is NULL or of one plain
// kind whose Python values pyarrow would infer as one type, Integer (int64),
// Float (double), Bool (bool) or String (utf8, valid and within 32-bit
// offsets), it is built from buffers; otherwise (mixed kinds, all NULL,
// invalid UTF-8, over 2 GiB of text, any Other) pyarrow.array infers it from
// the Python cells, with the same type or error. Null with the error set
// when pyarrow fails.
PyRef arrow_column(PyObject* pyarrow, const ArrowColumnSource& source);
// The same, with `prepared` = prepare_column(source) already made.
PyRef arrow_column(PyObject* pyarrow, const ArrowColumnSource& source, std::optional<PreparedColumn> prepared);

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
PyRef arrow_column_named(PyObject* pyarrow, const ArrowColumnSource& source, std::string_view name,
                         std::optional<PreparedColumn> prepared);

// A list<string> column whose row i holds the cells [offsets[i],
// offsets[i + 1]) of `items`, built from buffers: what pyarrow infers from
// lists of str when at least one row holds an item. Null without an error
// set when `items` is not a column of valid strings without NULL, or holds
// none (the caller then infers from Python lists); null with the error set
// when pyarrow fails.
PyRef string_list_column(PyObject* pyarrow, const ArrowColumnSource& items, std::span<const int32_t> offsets);
// The same, with `prepared_items` = prepare_string_items(items).
PyRef string_list_column(PyObject* pyarrow, const ArrowColumnSource& items, std::span<const int32_t> offsets,
                         std::optional<PreparedColumn> prepared_items);

// The column's cells as Python objects, one per cell (a new list).
PyRef python_cells(const ArrowColumnSource& source);

}  // namespace velk::py
