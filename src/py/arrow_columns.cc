#include "py/arrow_columns.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/env.h"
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

// The column's buffers, with no Python object touched; none when it is not
// plain. The cells are read once: a cell may be costly to make (an id
// formatted as text), so values, offsets and validity fill together.
std::optional<PreparedColumn> fill_column(const ArrowColumnSource& source) {
  const size_t n = source.size();
  PreparedColumn col;
  col.length = n;
  std::optional<Kind> kind;
  std::vector<uint8_t> validity((n + 7) / 8, 0);
  for (size_t i = 0; i < n; ++i) {
    const ArrowCell c = source.cell(i);
    if (c.kind == Kind::Null) {
      ++col.nulls;
      if (kind == Kind::String) col.offsets[i + 1] = static_cast<int32_t>(col.text.size());
      continue;
    }
    if (c.kind == Kind::Other) return std::nullopt;
    if (kind && *kind != c.kind) return std::nullopt;
    if (!kind) {
      kind = c.kind;
      if (c.kind == Kind::Bool) {
        col.values.assign((n + 7) / 8, 0);
      } else if (c.kind == Kind::String) {
        col.offsets.assign(n + 1, 0);
        col.text.reserve(source.text_bytes());
      } else {
        col.values.assign(n * 8, 0);
      }
    }
    set_bit(reinterpret_cast<char*>(validity.data()), i);
    switch (c.kind) {
      case Kind::Integer: std::memcpy(col.values.data() + i * 8, &c.integer, 8); break;
      case Kind::Float: std::memcpy(col.values.data() + i * 8, &c.real, 8); break;
      case Kind::Bool:
        if (c.boolean) set_bit(col.values.data(), i);
        break;
      default:
        // Text the interpreter would refuse takes the Python road, for its
        // error; so does text past 32-bit offsets.
        if (!text::is_valid_utf8(c.text)) return std::nullopt;
        if (c.text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()) - col.text.size()) {
          return std::nullopt;
        }
        col.text.append(c.text);
        col.offsets[i + 1] = static_cast<int32_t>(col.text.size());
        break;
    }
  }
  // An all-NULL column is pyarrow's null type: left to its inference.
  if (!kind) return std::nullopt;
  col.kind = *kind;
  if (col.nulls != 0) col.validity = std::move(validity);
  return col;
}

// A pyarrow buffer over `size` bytes at `data`, kept alive by `owner`;
// an empty buffer needs no owner.
PyRef foreign(PyObject* pyarrow, const void* data, size_t size, PyObject* owner) {
  if (size == 0) {
    PyRef empty = PyRef::steal(PyBytes_FromStringAndSize(nullptr, 0));
    if (!empty) return PyRef();
    return PyRef::steal(PyObject_CallMethod(pyarrow, "py_buffer", "O", empty.get()));
  }
  return PyRef::steal(PyObject_CallMethod(pyarrow, "foreign_buffer", "KnO",
                                          static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(data)),
                                          static_cast<Py_ssize_t>(size), owner));
}

constexpr const char* kColumnCapsule = "velkdb.arrow_column";

void free_column(PyObject* capsule) {
  std::unique_ptr<PreparedColumn>(static_cast<PreparedColumn*>(PyCapsule_GetPointer(capsule, kColumnCapsule)));
}

// The prepared column as a pyarrow Array whose buffers stay where they
// were filled: a capsule owning them is every buffer's base.
PyRef wrap_column(PyObject* pyarrow, PreparedColumn prepared) {
  auto held = std::make_unique<PreparedColumn>(std::move(prepared));
  const PreparedColumn& col = *held;
  PyRef owner = PyRef::steal(PyCapsule_New(held.get(), kColumnCapsule, free_column));
  if (!owner) return PyRef();
  held.release();  // the capsule owns it now

  PyRef validity = PyRef::borrow(Py_None);
  if (col.nulls) {
    validity = foreign(pyarrow, col.validity.data(), col.validity.size(), owner.get());
    if (!validity) return PyRef();
  }
  const Kind kind = col.kind;
  const char* type_name = kind == Kind::Integer ? "int64" : kind == Kind::Float ? "float64" : kind == Kind::Bool ? "bool_" : "string";
  PyRef type = PyRef::steal(PyObject_CallMethod(pyarrow, type_name, nullptr));
  if (!type) return PyRef();
  PyRef buffers;
  if (kind == Kind::String) {
    PyRef o = foreign(pyarrow, col.offsets.data(), col.offsets.size() * sizeof(int32_t), owner.get());
    PyRef t = foreign(pyarrow, col.text.data(), col.text.size(), owner.get());
    if (!o || !t) return PyRef();
    buffers = list_of({validity.get(), o.get(), t.get()});
  } else {
    PyRef v = foreign(pyarrow, col.values.data(), col.values.size(), owner.get());
    if (!v) return PyRef();
    buffers = list_of({validity.get(), v.get()});
  }
  if (!buffers) return PyRef();
  PyRef array_cls = PyRef::steal(PyObject_GetAttrString(pyarrow, "Array"));
  if (!array_cls) return PyRef();
  return PyRef::steal(PyObject_CallMethod(array_cls.get(), "from_buffers", "OnOn", type.get(),
                                          static_cast<Py_ssize_t>(col.length), buffers.get(),
                                          static_cast<Py_ssize_t>(col.nulls)));
}

// The column built from buffers; null without an error set when it is not
// plain (pyarrow.array then infers it), null with the error set when
// pyarrow fails.
PyRef typed_column(PyObject* pyarrow, std::optional<PreparedColumn> prepared) {
  if (!prepared) return PyRef();
  return wrap_column(pyarrow, std::move(*prepared));
}

// Whether every item is a string: a list<string> column holds nothing else.
bool all_strings(const ArrowColumnSource& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (items.cell(i).kind != Kind::String) return false;
  }
  return true;
}

}  // namespace

bool arrow_from_python() { return env::switch_on(kArrowFromPythonVar); }

std::optional<PreparedColumn> prepare_column(const ArrowColumnSource& source) {
  if (arrow_from_python()) return std::nullopt;
  return fill_column(source);
}

std::optional<PreparedColumn> prepare_string_items(const ArrowColumnSource& items) {
  if (arrow_from_python() || items.size() == 0 || !all_strings(items)) return std::nullopt;
  return fill_column(items);
}

PyRef string_list_column(PyObject* pyarrow, const ArrowColumnSource& items, std::span<const int32_t> offsets) {
  return string_list_column(pyarrow, items, offsets, prepare_string_items(items));
}

PyRef string_list_column(PyObject* pyarrow, const ArrowColumnSource& items, std::span<const int32_t> offsets,
                         std::optional<PreparedColumn> prepared_items) {
  if (items.size() == 0 || offsets.empty() || static_cast<size_t>(offsets.back()) != items.size()) return PyRef();
  if (!prepared_items || prepared_items->kind != Kind::String || prepared_items->length != items.size()) {
    return PyRef();
  }
  PyRef values = typed_column(pyarrow, std::move(prepared_items));
  if (!values) return PyRef();
  auto bytes = Buffer::make(offsets.size() * sizeof(int32_t));
  if (!bytes) return PyRef();
  std::memcpy(bytes->data, offsets.data(), offsets.size() * sizeof(int32_t));
  PyRef buffer = bytes->wrap(pyarrow);
  if (!buffer) return PyRef();
  PyRef buffers = list_of({Py_None, buffer.get()});
  PyRef int32 = PyRef::steal(PyObject_CallMethod(pyarrow, "int32", nullptr));
  PyRef array_cls = PyRef::steal(PyObject_GetAttrString(pyarrow, "Array"));
  if (!buffers || !int32 || !array_cls) return PyRef();
  PyRef offsets_array = PyRef::steal(PyObject_CallMethod(array_cls.get(), "from_buffers", "OnO", int32.get(),
                                                         static_cast<Py_ssize_t>(offsets.size()), buffers.get()));
  if (!offsets_array) return PyRef();
  PyRef list_cls = PyRef::steal(PyObject_GetAttrString(pyarrow, "ListArray"));
  if (!list_cls) return PyRef();
  return PyRef::steal(PyObject_CallMethod(list_cls.get(), "from_arrays", "OO", offsets_array.get(), values.get()));
}

PyRef python_cells(const ArrowColumnSource& source) {
  const GcPause paused;
  const size_t n = source.size();
  PyRef cells = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!cells) return PyRef();
  for (size_t i = 0; i < n; ++i) {
    PyObject* cell = source.py_cell(i);
    if (cell == nullptr) return PyRef();
    PyList_SetItem(cells.get(), static_cast<Py_ssize_t>(i), cell);  // steals
  }
  return cells;
}

PyRef arrow_column(PyObject* pyarrow, const ArrowColumnSource& source) {
  return arrow_column(pyarrow, source, prepare_column(source));
}

PyRef arrow_column(PyObject* pyarrow, const ArrowColumnSource& source, std::optional<PreparedColumn> prepared) {
  if (PyRef typed = typed_column(pyarrow, std::move(prepared))) return typed;
  if (PyErr_Occurred()) return PyRef();
  PyRef cells = python_cells(source);
  if (!cells) return PyRef();
  return PyRef::steal(PyObject_CallMethod(pyarrow, "array", "O", cells.get()));
}

bool pending_arrow_refusal(PyObject* pyarrow) {
  if (PyErr_Occurred() == nullptr) return false;
  // Set aside while the class is looked up: no lookup runs with an error
  // pending.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyRef base = PyRef::steal(PyObject_GetAttrString(pyarrow, "ArrowException"));
  PyErr_Clear();
  const bool refusal = base && type != nullptr && PyErr_GivenExceptionMatches(type, base.get()) != 0;
  PyErr_Restore(type, value, tb);
  return refusal;
}

namespace {

// The kind of a converted cell, as the user sees it; "" for None.
std::string kind_of(PyObject* v) {
  if (v == Py_None) return {};
  if (PyBool_Check(v)) return "bool";
  if (PyLong_Check(v)) return "int";
  if (PyFloat_Check(v)) return "float";
  if (PyUnicode_Check(v)) return "str";
  if (PyBytes_Check(v)) return "bytes";
  if (PyList_Check(v)) return "list";
  if (PyDict_Check(v)) return "dict";
  return type_qualname(v);
}

struct Mix {
  std::string path;
  std::vector<std::string> kinds;
};

// Where the values first mix kinds, descending through lists (their
// items) and dicts (each key's values). An int beside a float is what
// pyarrow turns into float64, so it is reported only when nothing else is
// found (pyarrow refuses ints a double cannot hold exactly).
void find_mix(const std::vector<PyObject*>& values, const std::string& path, int depth, std::optional<Mix>& strong,
              std::optional<Mix>& weak) {
  if (strong || depth > 64) return;
  std::vector<std::string> kinds;
  for (PyObject* v : values) {
    std::string k = kind_of(v);
    if (!k.empty() && std::find(kinds.begin(), kinds.end(), k) == kinds.end()) kinds.push_back(std::move(k));
  }
  if (kinds.size() > 1) {
    const bool numbers = kinds.size() == 2 && std::find(kinds.begin(), kinds.end(), "int") != kinds.end() &&
                         std::find(kinds.begin(), kinds.end(), "float") != kinds.end();
    if (!numbers) {
      strong = Mix{path, std::move(kinds)};
    } else if (!weak) {
      weak = Mix{path, std::move(kinds)};
    }
    return;
  }
  if (kinds.empty()) return;
  if (kinds[0] == "list") {
    std::vector<PyObject*> items;
    for (PyObject* v : values) {
      if (!PyList_Check(v)) continue;
      for (Py_ssize_t i = 0; i < PyList_Size(v); ++i) items.push_back(PyList_GetItem(v, i));
    }
    find_mix(items, path.empty() ? "[]" : path + "[]", depth + 1, strong, weak);
  } else if (kinds[0] == "dict") {
    std::vector<PyObject*> keys;
    for (PyObject* v : values) {
      if (!PyDict_Check(v)) continue;
      Py_ssize_t pos = 0;
      PyObject* k = nullptr;
      PyObject* x = nullptr;
      while (PyDict_Next(v, &pos, &k, &x)) {
        bool seen = false;
        for (PyObject* s : keys) seen = seen || PyObject_RichCompareBool(s, k, Py_EQ) == 1;
        if (!seen) keys.push_back(k);
      }
    }
    for (PyObject* k : keys) {
      std::vector<PyObject*> field;
      for (PyObject* v : values) {
        if (!PyDict_Check(v)) continue;
        if (PyObject* x = PyDict_GetItemWithError(v, k)) field.push_back(x);
      }
      auto name = PyUnicode_Check(k) ? str_utf8(k) : std::nullopt;
      if (!name) PyErr_Clear();
      std::string key = name ? std::string(*name) : std::string("?");
      find_mix(field, path.empty() ? key : path + "." + key, depth + 1, strong, weak);
    }
  }
}

}  // namespace

PyRef arrow_column_named(PyObject* pyarrow, const ArrowColumnSource& source, std::string_view name) {
  return arrow_column_named(pyarrow, source, name, prepare_column(source));
}

PyRef arrow_column_named(PyObject* pyarrow, const ArrowColumnSource& source, std::string_view name,
                         std::optional<PreparedColumn> prepared) {
  PyRef array = arrow_column(pyarrow, source, std::move(prepared));
  if (array || !pending_arrow_refusal(pyarrow)) return array;
  PyRef cause = take_pending_exception();

  PyRef cells = python_cells(source);
  if (!cells) return PyRef();
  std::vector<PyObject*> values;
  for (Py_ssize_t i = 0; i < PyList_Size(cells.get()); ++i) values.push_back(PyList_GetItem(cells.get(), i));
  std::optional<Mix> strong;
  std::optional<Mix> weak;
  find_mix(values, "", 0, strong, weak);
  if (PyErr_Occurred()) return PyRef();
  const std::optional<Mix>& mix = strong ? strong : weak;
  std::string message;
  if (mix) {
    std::string kinds;
    for (const std::string& k : mix->kinds) kinds += (kinds.empty() ? "" : ", ") + k;
    message = mix->path.empty()
                  ? fmt::format("column '{}' cannot be converted to Arrow: its values mix the kinds {}",
                                text::clip_input(name), kinds)
                  : fmt::format("column '{}' cannot be converted to Arrow: its values at {} mix the kinds {}",
                                text::clip_input(name), text::clip_input(mix->path), kinds);
  } else {
    PyRef text = PyRef::steal(cause ? PyObject_Str(cause.get()) : nullptr);
    auto utf8 = text ? str_utf8(text.get()) : std::nullopt;
    if (!utf8) PyErr_Clear();
    message = fmt::format("column '{}' cannot be converted to Arrow: {}", text::clip_input(name),
                          utf8 ? std::string(*utf8) : std::string("pyarrow refused its values"));
  }
  raise(PyExc_RuntimeError, message);
  PyObject* rtype = nullptr;
  PyObject* rvalue = nullptr;
  PyObject* rtb = nullptr;
  PyErr_Fetch(&rtype, &rvalue, &rtb);
  PyErr_NormalizeException(&rtype, &rvalue, &rtb);
  if (rvalue != nullptr && cause) {
    PyException_SetCause(rvalue, Py_NewRef(cause.get()));
    PyException_SetContext(rvalue, Py_NewRef(cause.get()));
  }
  PyErr_Restore(rtype, rvalue, rtb);
  return PyRef();
}

}  // namespace velk::py
