// The QueryResult class: the result of one Cypher statement. Python code
// cannot construct one; the Cypher methods do. Rows stay engine values, held
// by column, until a member converts them, afresh on every call.
#include "py/query_result.h"

#include <fmt/format.h>

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/text.h"
#include "py/arrow_columns.h"
#include "py/cypher_values.h"
#include "py/py_class.h"
#include "py/pyarrow_module.h"

namespace velk::py {

namespace {

struct QueryResultObject {
  PyObject_HEAD
  query::CypherOutput output;
  // 0 free, n > 0 shared borrows, -1 exclusive (never taken).
  int64_t borrow;
};

// A shared borrow of the receiver for one member call.
class ResultBorrow {
 public:
  static std::optional<ResultBorrow> take(PyObject* self) {
    if (!PyObject_TypeCheck(self, query_result_type())) {
      raise(PyExc_TypeError, cannot_convert(self, "QueryResult"));
      return std::nullopt;
    }
    auto* obj = reinterpret_cast<QueryResultObject*>(self);
    if (obj->borrow == -1) {
      raise(PyExc_RuntimeError, "Already mutably borrowed");
      return std::nullopt;
    }
    ++obj->borrow;
    Py_INCREF(self);
    return ResultBorrow(obj);
  }
  ResultBorrow(ResultBorrow&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
  ResultBorrow(const ResultBorrow&) = delete;
  ResultBorrow& operator=(const ResultBorrow&) = delete;
  ResultBorrow& operator=(ResultBorrow&&) = delete;
  ~ResultBorrow() {
    if (obj_ == nullptr) return;
    --obj_->borrow;
    Py_DECREF(reinterpret_cast<PyObject*>(obj_));
  }
  const query::CypherOutput& output() const { return obj_->output; }

 private:
  explicit ResultBorrow(QueryResultObject* o) : obj_(o) {}
  QueryResultObject* obj_;
};

PyObject* query_result_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for QueryResult");
  return nullptr;
}

void query_result_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<QueryResultObject*>(self);
  obj->output.~CypherOutput();
  free_instance(self);
}

PyObject* columns_list(const query::CypherOutput& out) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(out.columns.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < out.columns.size(); ++i) {
    PyObject* s = new_str(out.columns[i]);
    if (s == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  return list.release();
}

PyObject* get_columns(PyObject* self, void*) {
  auto b = ResultBorrow::take(self);
  if (!b) return nullptr;
  return columns_list(b->output());
}

// The columns' names as str objects, one per column.
std::optional<std::vector<PyRef>> column_keys(const query::CypherOutput& out) {
  std::vector<PyRef> keys;
  keys.reserve(out.columns.size());
  for (const std::string& name : out.columns) {
    keys.push_back(PyRef::steal(new_str(name)));
    if (!keys.back()) return std::nullopt;
  }
  return keys;
}

PyObject* result_rows(PyObject* self, PyObject*) {
  auto b = ResultBorrow::take(self);
  if (!b) return nullptr;
  const query::CypherOutput& out = b->output();
  // One key object per column, shared by every row's dict.
  auto owned = column_keys(out);
  if (!owned) return nullptr;
  std::vector<PyObject*> keys;
  for (const PyRef& k : *owned) keys.push_back(k.get());
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(out.rows.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < out.rows.size(); ++i) {
    PyObject* d = table_row_to_dict(out.rows, i, keys);
    if (d == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), d);
  }
  return list.release();
}

PyObject* result_first(PyObject* self, PyObject*) {
  auto b = ResultBorrow::take(self);
  if (!b) return nullptr;
  const query::CypherOutput& out = b->output();
  if (out.rows.empty()) Py_RETURN_NONE;
  auto owned = column_keys(out);
  if (!owned) return nullptr;
  std::vector<PyObject*> keys;
  for (const PyRef& k : *owned) keys.push_back(k.get());
  return table_row_to_dict(out.rows, 0, keys);
}

// One result column as the Arrow column writer reads it.
class ValueColumn final : public ArrowColumnSource {
 public:
  ValueColumn(const exec::ResultTable& table, size_t column) : table_(table), column_(column) {}
  size_t size() const override { return table_.size(); }
  ArrowCell cell(size_t i) const override {
    using K = exec::RuntimeValue::Kind;
    const exec::ResultTable::Cell c = table_.cell(i, column_);
    if (c.value) {
      const exec::RuntimeValue& v = *c.value;
      switch (v.kind()) {
        case K::Null: return ArrowCell::null();
        case K::Integer: return ArrowCell::of_integer(*v.as_integer());
        case K::Float: return ArrowCell::of_float(*v.as_float());
        case K::Bool: return ArrowCell::of_bool(*v.as_bool());
        case K::String: return ArrowCell::of_string(*v.as_string());
        default: return ArrowCell::other();
      }
    }
    switch (c.kind) {
      case K::Integer: return ArrowCell::of_integer(c.integer);
      case K::Float: return ArrowCell::of_float(c.real);
      case K::Bool: return ArrowCell::of_bool(c.boolean);
      case K::String: return ArrowCell::of_string(c.text);
      default: return ArrowCell::null();
    }
  }
  PyObject* py_cell(size_t i) const override { return table_cell_to_py(table_.cell(i, column_)); }
  size_t text_bytes() const override {
    size_t bytes = 0;
    for (size_t i = 0; i < table_.size(); ++i) {
      const exec::ResultTable::Cell c = table_.cell(i, column_);
      if (c.value && c.value->as_string()) {
        bytes += c.value->as_string()->size();
      } else if (!c.value && c.kind == exec::RuntimeValue::Kind::String) {
        bytes += c.text.size();
      }
    }
    return bytes;
  }

 private:
  const exec::ResultTable& table_;
  size_t column_;
};

PyObject* arrow_table(const query::CypherOutput& out) {
  PyRef pyarrow = PyRef::steal(import_pyarrow());
  if (!pyarrow) return nullptr;
  PyRef arrays = PyRef::steal(PyList_New(0));
  if (!arrays) return nullptr;
  for (size_t c = 0; c < out.columns.size(); ++c) {
    PyRef array = arrow_column_named(pyarrow.get(), ValueColumn(out.rows, c), out.columns[c]);
    if (!array || PyList_Append(arrays.get(), array.get()) < 0) return nullptr;
  }
  PyRef names = PyRef::steal(columns_list(out));
  if (!names) return nullptr;
  PyRef table_cls = PyRef::steal(PyObject_GetAttrString(pyarrow.get(), "Table"));
  if (!table_cls) return nullptr;
  return PyObject_CallMethod(table_cls.get(), "from_arrays", "OO", arrays.get(), names.get());
}

PyObject* result_to_arrow(PyObject* self, PyObject*) {
  auto b = ResultBorrow::take(self);
  if (!b) return nullptr;
  return arrow_table(b->output());
}

// A column pyarrow refuses (values of kinds no one Arrow type holds)
// becomes an object column of the Python values; the others convert as
// to_arrow() does. Columns go by position, so repeated names are kept.
PyObject* pandas_frame(const query::CypherOutput& out) {
  PyRef pyarrow = PyRef::steal(import_pyarrow());
  if (!pyarrow) return nullptr;
  const size_t width = out.columns.size();
  std::vector<PyRef> arrays(width);
  std::vector<size_t> refused;
  for (size_t c = 0; c < width; ++c) {
    arrays[c] = arrow_column(pyarrow.get(), ValueColumn(out.rows, c));
    if (arrays[c]) continue;
    if (!pending_arrow_refusal(pyarrow.get())) return nullptr;
    PyErr_Clear();
    refused.push_back(c);
  }
  PyRef table_cls = PyRef::steal(PyObject_GetAttrString(pyarrow.get(), "Table"));
  if (!table_cls) return nullptr;
  if (refused.empty()) {
    PyRef list = PyRef::steal(PyList_New(0));
    PyRef names = PyRef::steal(columns_list(out));
    if (!list || !names) return nullptr;
    for (const PyRef& a : arrays) {
      if (PyList_Append(list.get(), a.get()) < 0) return nullptr;
    }
    PyRef table = PyRef::steal(PyObject_CallMethod(table_cls.get(), "from_arrays", "OO", list.get(), names.get()));
    if (!table) return nullptr;
    return PyObject_CallMethod(table.get(), "to_pandas", nullptr);
  }
  // The converted columns under their positions as names, the object
  // columns added beside them, then the positions put in order and named.
  PyRef list = PyRef::steal(PyList_New(0));
  PyRef keys = PyRef::steal(PyList_New(0));
  PyRef order = PyRef::steal(PyList_New(0));
  if (!list || !keys || !order) return nullptr;
  for (size_t c = 0; c < width; ++c) {
    PyRef key = PyRef::steal(PyUnicode_FromFormat("%zu", c));
    if (!key || PyList_Append(order.get(), key.get()) < 0) return nullptr;
    if (!arrays[c]) continue;
    if (PyList_Append(list.get(), arrays[c].get()) < 0 || PyList_Append(keys.get(), key.get()) < 0) return nullptr;
  }
  PyRef pandas = PyRef::steal(PyImport_ImportModule("pandas"));
  PyRef numpy = pandas ? PyRef::steal(PyImport_ImportModule("numpy")) : PyRef();
  if (!numpy) return nullptr;
  PyRef frame;
  if (PyList_Size(list.get()) > 0) {
    PyRef table = PyRef::steal(PyObject_CallMethod(table_cls.get(), "from_arrays", "OO", list.get(), keys.get()));
    frame = table ? PyRef::steal(PyObject_CallMethod(table.get(), "to_pandas", nullptr)) : PyRef();
  } else {
    PyRef index = PyRef::steal(PyObject_CallMethod(pandas.get(), "RangeIndex", "n", static_cast<Py_ssize_t>(out.rows.size())));
    PyRef cls = index ? PyRef::steal(PyObject_GetAttrString(pandas.get(), "DataFrame")) : PyRef();
    PyRef args = cls ? PyRef::steal(PyTuple_New(0)) : PyRef();
    PyRef kwargs = args ? PyRef::steal(Py_BuildValue("{s:O}", "index", index.get())) : PyRef();
    frame = kwargs ? PyRef::steal(PyObject_Call(cls.get(), args.get(), kwargs.get())) : PyRef();
  }
  if (!frame) return nullptr;
  PyRef index = PyRef::steal(PyObject_GetAttrString(frame.get(), "index"));
  PyRef object_dtype = PyRef::steal(PyObject_GetAttrString(numpy.get(), "object_"));
  PyRef series_cls = PyRef::steal(PyObject_GetAttrString(pandas.get(), "Series"));
  if (!index || !object_dtype || !series_cls) return nullptr;
  for (size_t c : refused) {
    PyRef cells = python_cells(ValueColumn(out.rows, c));
    if (!cells) return nullptr;
    // Filled cell by cell: a list of lists handed over whole would be read
    // as a second dimension.
    PyRef values = PyRef::steal(PyObject_CallMethod(numpy.get(), "empty", "nO", PyList_Size(cells.get()),
                                                    object_dtype.get()));
    if (!values) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_Size(cells.get()); ++i) {
      if (PySequence_SetItem(values.get(), i, PyList_GetItem(cells.get(), i)) < 0) return nullptr;
    }
    PyRef args = PyRef::steal(Py_BuildValue("(O)", values.get()));
    PyRef kwargs = args ? PyRef::steal(Py_BuildValue("{s:O,s:O}", "index", index.get(), "dtype", object_dtype.get()))
                        : PyRef();
    PyRef series = kwargs ? PyRef::steal(PyObject_Call(series_cls.get(), args.get(), kwargs.get())) : PyRef();
    if (!series || PyObject_SetItem(frame.get(), PyList_GetItem(order.get(), static_cast<Py_ssize_t>(c)), series.get()) < 0) {
      return nullptr;
    }
  }
  PyRef ordered = PyRef::steal(PyObject_GetItem(frame.get(), order.get()));
  PyRef names = ordered ? PyRef::steal(columns_list(out)) : PyRef();
  if (!names || PyObject_SetAttrString(ordered.get(), "columns", names.get()) < 0) return nullptr;
  return ordered.release();
}

PyObject* result_to_pandas(PyObject* self, PyObject*) {
  auto b = ResultBorrow::take(self);
  if (!b) return nullptr;
  return pandas_frame(b->output());
}

// "{type}: {text}" of the pending exception, which is cleared.
std::string pending_error_text() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef t = PyRef::steal(type);
  PyRef v = PyRef::steal(value);
  PyRef trace = PyRef::steal(tb);
  std::string name = v ? type_qualname(v.get()) : std::string("?");
  PyRef text = PyRef::steal(v ? PyObject_Str(v.get()) : nullptr);
  auto utf8 = text ? str_utf8(text.get()) : std::nullopt;
  if (!utf8) {
    PyErr_Clear();
    return fmt::format("{}: <exception str() failed>", name);
  }
  return fmt::format("{}: {}", name, *utf8);
}

PyObject* result_to_polars(PyObject* self, PyObject*) {
  auto b = ResultBorrow::take(self);
  if (!b) return nullptr;
  // polars first: its absence is reported even when pyarrow is missing too.
  PyRef polars = PyRef::steal(PyImport_ImportModule("polars"));
  if (!polars) {
    return raise(PyExc_ImportError,
                 fmt::format("polars is required for QueryResult.to_polars(). Install it with `pip install "
                             "'velkdb[polars]'`. Original error: {}",
                             pending_error_text()));
  }
  PyRef table = PyRef::steal(arrow_table(b->output()));
  if (!table) return nullptr;
  return PyObject_CallMethod(polars.get(), "from_arrow", "O", table.get());
}

Py_ssize_t result_length(PyObject* self) {
  auto b = ResultBorrow::take(self);
  if (!b) return -1;
  return static_cast<Py_ssize_t>(b->output().rows.size());
}

// Column names quoted as in debug text; combining marks are escaped too so
// that none of them attaches to the quote before it.
void append_name(std::string& out, std::string_view name, PyObject* category_fn) {
  std::string quoted = text::debug_quoted(name);
  if (category_fn == nullptr) {
    out += quoted;
    return;
  }
  size_t i = 0;
  while (i < quoted.size()) {
    size_t start = i;
    char32_t cp = text::next_code_point(quoted, i);
    bool extend = false;
    if (cp >= 0x300) {
      if (cp == 0x200C || cp == 0xFF9E || cp == 0xFF9F) {
        extend = true;
      } else {
        std::string ch(quoted.substr(start, i - start));
        PyRef arg = PyRef::steal(new_str(ch));
        PyRef cat = arg ? PyRef::steal(PyObject_CallFunctionObjArgs(category_fn, arg.get(), nullptr)) : PyRef();
        auto c = cat ? str_utf8(cat.get()) : std::nullopt;
        if (!c) PyErr_Clear();
        extend = c && (*c == "Mn" || *c == "Me");
      }
    }
    if (extend) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<uint32_t>(cp));
    } else {
      out.append(quoted, start, i - start);
    }
  }
}

PyObject* result_repr(PyObject* self) {
  auto b = ResultBorrow::take(self);
  if (!b) return nullptr;
  const query::CypherOutput& out = b->output();
  PyRef category;
  bool ascii = true;
  for (const std::string& c : out.columns) {
    for (char ch : c) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  }
  if (!ascii) {
    PyRef unicodedata = PyRef::steal(PyImport_ImportModule("unicodedata"));
    category = unicodedata ? PyRef::steal(PyObject_GetAttrString(unicodedata.get(), "category")) : PyRef();
    if (!category) PyErr_Clear();
  }
  std::string text = fmt::format("QueryResult(rows={}, columns=[", out.rows.size());
  for (size_t i = 0; i < out.columns.size(); ++i) {
    if (i > 0) text += ", ";
    append_name(text, out.columns[i], category.get());
  }
  text += "])";
  return new_str(text);
}

PyMethodDef kMethods[] = {
    {"rows", VELK_ALLOC_GUARDED(result_rows), METH_NOARGS,
     "rows($self)\n--\n\n"
     "Materialise the result as a `list[dict[str, Any]]` keyed by binding\n"
     "name, each value converted from its `RuntimeValue` by the Cypher to\n"
     "Python mapping."},
    {"first", VELK_ALLOC_GUARDED(result_first), METH_NOARGS,
     "first($self)\n--\n\n"
     "First row as `dict[str, Any]` or `None` if the result is empty."},
    {"to_arrow", VELK_ALLOC_GUARDED(result_to_arrow), METH_NOARGS,
     "to_arrow($self)\n--\n\n"
     "Materialise the result as a `pyarrow.Table`. Column types are inferred\n"
     "by pyarrow from the Python row values (int -> int64, float -> float64,\n"
     "bool -> bool_, str -> string, bytes -> binary, date -> date32, UTC\n"
     "datetime -> timestamp[us, UTC]); columns holding Node, Rel, Map or Path\n"
     "values become pyarrow struct or list types; int and float together\n"
     "become float64. A column whose values no one Arrow type holds (a list\n"
     "in one row and a str in another) raises RuntimeError naming the column\n"
     "and the kinds met, with pyarrow's error as its cause."},
    {"to_pandas", VELK_ALLOC_GUARDED(result_to_pandas), METH_NOARGS,
     "to_pandas($self)\n--\n\n"
     "`pandas.DataFrame` view of the result. Delegates to\n"
     "[`Self::to_arrow`] + `pyarrow.Table.to_pandas()`; a column that\n"
     "Arrow cannot hold (values of mixed kinds) becomes an object column\n"
     "of the Python values instead."},
    {"to_polars", VELK_ALLOC_GUARDED(result_to_polars), METH_NOARGS,
     "to_polars($self)\n--\n\n"
     "`polars.DataFrame` view of the result. Delegates to\n"
     "[`Self::to_arrow`] + `polars.from_arrow(...)`. Requires the\n"
     "optional `polars` extra (`pip install 'velkdb[polars]'`)."},
};

PyGetSetDef kGetSet[] = {
    {"columns", get_columns, nullptr,
     "Column names in the projection order of the first row. Empty\n"
     "when the query returned zero rows (Cypher does not surface a\n"
     "schema independently of the row-set in v0).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_getset, kGetSet},
    {Py_mp_length, reinterpret_cast<void*>(VELK_ALLOC_GUARDED(result_length))},
    {Py_tp_repr, reinterpret_cast<void*>(result_repr)},
};

constexpr const char* kDoc =
    "The result of a Cypher query: the engine's result rows, exposed to Python\n"
    "as a list of dicts and as Arrow, pandas or polars tables.";

}  // namespace

PyTypeObject* query_result_type() {
  static PyTypeObject* type = create_class(
      ClassSpec{
          .qualified_name = "velkdb.QueryResult",
          .doc = kDoc,
          .basicsize = static_cast<int>(sizeof(QueryResultObject)),
          .dealloc = query_result_dealloc,
          .tp_new = VELK_ALLOC_GUARDED(query_result_new),
          .methods = kMethods,
          .extra_slots = kSlots,
      },
      "QueryResult");
  return type;
}

PyObject* new_query_result(query::CypherOutput output) {
  PyTypeObject* type = query_result_type();
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* obj = reinterpret_cast<QueryResultObject*>(self);
  new (&obj->output) query::CypherOutput(std::move(output));
  obj->borrow = 0;
  return self;
}

}  // namespace velk::py
