#include "py/arrow_columns.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>

#include "core/text.h"

namespace velk::py {

namespace {

// A bytes object of `n` zeroed bytes to fill in place, wrapped as a pyarrow
// buffer without a copy.
struct Buffer {
  PyRef bytes;
  char* data = nullptr;

  static std::optional<Buffer> make(size_t n) {
    Buffer b;
    b.bytes = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)));
    if (!b.bytes) return std::nullopt;
    b.data = PyBytes_AsString(b.bytes.get());
    if (!b.data) return std::nullopt;
    std::memset(b.data, 0, n);
    return b;
  }
  PyRef wrap(PyObject* pyarrow) const { return PyRef::steal(PyObject_CallMethod(pyarrow, "py_buffer", "O", bytes.get())); }
};

// A new list holding new references to `items`.
PyRef list_of(std::initializer_list<PyObject*> items) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return list;
  Py_ssize_t i = 0;
  for (PyObject* item : items) PyList_SetItem(list.get(), i++, Py_NewRef(item));
  return list;
}

void set_bit(char* bits, size_t i) { bits[i / 8] = static_cast<char>(static_cast<uint8_t>(bits[i / 8]) | (1u << (i % 8))); }

}  // namespace

namespace {

using Kind = ArrowCell::Kind;

// The column built from buffers; null without an error set when it is not
// plain (pyarrow.array then infers it), null with the error set when
// pyarrow fails.
PyRef typed_column(PyObject* pyarrow, const ArrowColumnSource& source) {
  const size_t n = source.size();
  std::optional<Kind> kind;
  size_t nulls = 0;
  uint64_t text_bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    const ArrowCell c = source.cell(i);
    if (c.kind == Kind::Null) {
      ++nulls;
      continue;
    }
    if (c.kind == Kind::Other) return PyRef();
    if (kind && *kind != c.kind) return PyRef();
    kind = c.kind;
    if (c.kind == Kind::String) {
      // Text the interpreter would refuse takes the Python road, for its error.
      if (!text::is_valid_utf8(c.text)) return PyRef();
      text_bytes += c.text.size();
    }
  }
  // An all-NULL column is pyarrow's null type: left to its inference.
  if (!kind) return PyRef();
  if (text_bytes > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return PyRef();

  PyRef validity = PyRef::borrow(Py_None);
  if (nulls) {
    auto bits = Buffer::make((n + 7) / 8);
    if (!bits) return PyRef();
    for (size_t i = 0; i < n; ++i) {
      if (source.cell(i).kind != Kind::Null) set_bit(bits->data, i);
    }
    validity = bits->wrap(pyarrow);
    if (!validity) return PyRef();
  }

  const char* type_name = *kind == Kind::Integer ? "int64" : *kind == Kind::Float ? "float64" : *kind == Kind::Bool ? "bool_" : "string";
  PyRef type = PyRef::steal(PyObject_CallMethod(pyarrow, type_name, nullptr));
  if (!type) return PyRef();
  PyRef buffers;
  if (*kind == Kind::String) {
    auto offsets = Buffer::make((n + 1) * sizeof(int32_t));
    auto text = Buffer::make(static_cast<size_t>(text_bytes));
    if (!offsets || !text) return PyRef();
    int32_t at = 0;
    std::memcpy(offsets->data, &at, sizeof at);
    for (size_t i = 0; i < n; ++i) {
      const ArrowCell c = source.cell(i);
      if (c.kind == Kind::String) {
        std::memcpy(text->data + at, c.text.data(), c.text.size());
        at += static_cast<int32_t>(c.text.size());
      }
      std::memcpy(offsets->data + (i + 1) * sizeof(int32_t), &at, sizeof at);
    }
    PyRef o = offsets->wrap(pyarrow), t = text->wrap(pyarrow);
    if (!o || !t) return PyRef();
    buffers = list_of({validity.get(), o.get(), t.get()});
  } else {
    const bool bits = *kind == Kind::Bool;
    auto values = Buffer::make(bits ? (n + 7) / 8 : n * 8);
    if (!values) return PyRef();
    for (size_t i = 0; i < n; ++i) {
      const ArrowCell c = source.cell(i);
      if (c.kind == Kind::Integer) {
        std::memcpy(values->data + i * 8, &c.integer, 8);
      } else if (c.kind == Kind::Float) {
        std::memcpy(values->data + i * 8, &c.real, 8);
      } else if (c.kind == Kind::Bool && c.boolean) {
        set_bit(values->data, i);
      }
    }
    PyRef v = values->wrap(pyarrow);
    if (!v) return PyRef();
    buffers = list_of({validity.get(), v.get()});
  }
  if (!buffers) return PyRef();
  PyRef array_cls = PyRef::steal(PyObject_GetAttrString(pyarrow, "Array"));
  if (!array_cls) return PyRef();
  return PyRef::steal(PyObject_CallMethod(array_cls.get(), "from_buffers", "OnOn", type.get(), static_cast<Py_ssize_t>(n),
                                          buffers.get(), static_cast<Py_ssize_t>(nulls)));
}

}  // namespace

PyRef arrow_column(PyObject* pyarrow, const ArrowColumnSource& source) {
  if (PyRef typed = typed_column(pyarrow, source)) return typed;
  if (PyErr_Occurred()) return PyRef();
  const size_t n = source.size();
  PyRef cells = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!cells) return PyRef();
  for (size_t i = 0; i < n; ++i) {
    PyObject* cell = source.py_cell(i);
    if (cell == nullptr) return PyRef();
    PyList_SetItem(cells.get(), static_cast<Py_ssize_t>(i), cell);  // steals
  }
  return PyRef::steal(PyObject_CallMethod(pyarrow, "array", "O", cells.get()));
}

}  // namespace velk::py
