#include "py/cypher_values.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/json_reader.h"
#include "core/text.h"
#include "py/py_to_value.h"
#include "py/value_to_py.h"

namespace velk::py {

namespace {

using exec::RuntimeValue;
using exec::ValueMap;

// ---- query values to Python ----

PyObject* list_of(std::span<const RuntimeValue> items) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* item = runtime_value_to_py(items[i]);
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals
  }
  return list.release();
}

PyObject* map_of(const ValueMap& map) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [name, value] : map) {
    PyRef key = PyRef::steal(new_str(name));
    if (!key) return nullptr;
    PyRef v = PyRef::steal(runtime_value_to_py(value));
    if (!v || PyDict_SetItem(dict.get(), key.get(), v.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* node_of(const exec::NodeValue& node) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  if (!set_dict_item(d, "_kind", new_str("node"))) return nullptr;
  if (!set_dict_item(d, "id", node_id_to_py(node.id))) return nullptr;
  // The labels are kept unique and in ascending byte order.
  if (!set_label_items(d, node.labels)) return nullptr;
  if (!set_dict_item(d, "properties", map_of(node.properties))) return nullptr;
  return dict.release();
}

PyObject* rel_of(const exec::RelValue& rel) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  if (!set_dict_item(d, "_kind", new_str("rel"))) return nullptr;
  if (!set_dict_item(d, "edge_type", new_str(rel.edge_type))) return nullptr;
  if (!set_dict_item(d, "src", node_id_to_py(rel.src))) return nullptr;
  if (!set_dict_item(d, "dst", node_id_to_py(rel.dst))) return nullptr;
  if (!set_dict_item(d, "properties", map_of(rel.properties))) return nullptr;
  return dict.release();
}

// ---- Python parameters to query values ----

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Integer attributes of a date or datetime; nothing with the error set.
bool int_attrs(PyObject* obj, std::span<const char* const> names, std::span<int64_t> out) {
  for (size_t i = 0; i < names.size(); ++i) {
    PyRef v = PyRef::steal(PyObject_GetAttrString(obj, names[i]));
    if (!v) return false;
    out[i] = PyLong_AsLongLong(v.get());
    if (out[i] == -1 && PyErr_Occurred()) return false;
  }
  return true;
}

std::string type_name(PyObject* obj) {
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(obj)));
  auto n = name ? str_utf8(name.get()) : std::nullopt;
  if (!n) {
    PyErr_Clear();
    return type_qualname(obj);
  }
  return std::string(*n);
}

std::optional<std::string> key_text(PyObject* key) {
  if (!PyUnicode_Check(key)) {
    raise(PyExc_TypeError, cannot_convert(key, "PyString"));
    return std::nullopt;
  }
  auto k = str_utf8(key);
  if (!k) return std::nullopt;
  return std::string(*k);
}

std::optional<RuntimeValue> integer_of(PyObject* obj) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (overflow != 0) return std::nullopt;
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return RuntimeValue::integer(v);
}

std::optional<RuntimeValue> float_of(PyObject* obj) {
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return RuntimeValue::float_(v);
}

std::optional<RuntimeValue> string_of(PyObject* obj) {
  auto s = str_utf8(obj);
  if (!s) {
    PyErr_Clear();
    return std::nullopt;
  }
  return RuntimeValue::string(std::string(*s));
}

// Microseconds of a timedelta; nothing with the error set.
std::optional<int64_t> timedelta_micros(PyObject* delta) {
  static constexpr const char* kParts[] = {"days", "seconds", "microseconds"};
  int64_t p[3];
  if (!int_attrs(delta, kParts, p)) return std::nullopt;
  return (p[0] * 86'400 + p[1]) * 1'000'000 + p[2];
}

// The dates, tried after the scalar kinds; nothing (no error) when `obj` is
// not a date at all. A datetime is an instant: in any zone it becomes the
// same instant in UTC, and a naive one, which names no instant, is refused
// rather than guessed. A datetime is a date too, so it is tried first.
std::optional<RuntimeValue> date_of(PyObject* obj, std::string_view param, bool& failed) {
  const DatetimeApi* types = datetime_api();
  if (types == nullptr) {
    failed = true;
    return std::nullopt;
  }
  static constexpr const char* kDay[] = {"year", "month", "day"};
  static constexpr const char* kTime[] = {"hour", "minute", "second", "microsecond"};
  int is_datetime = PyObject_IsInstance(obj, types->datetime);
  if (is_datetime < 0) {
    failed = true;
    return std::nullopt;
  }
  if (is_datetime == 1) {
    // utcoffset() answers for the fold and for zones whose offset varies;
    // None means the datetime is naive.
    PyRef offset = PyRef::steal(PyObject_CallMethod(obj, "utcoffset", nullptr));
    if (!offset) {
      failed = true;
      return std::nullopt;
    }
    if (offset.get() == Py_None) {
      failed = true;
      raise(PyExc_TypeError, fmt::format("parameter `{}`: a naive datetime (without tzinfo) is not an instant; give it "
                                         "a time zone, for example datetime.timezone.utc",
                                         text::clip_input(param)));
      return std::nullopt;
    }
    auto shift = timedelta_micros(offset.get());
    int64_t d[3];
    int64_t t[4];
    if (!shift || !int_attrs(obj, kDay, d) || !int_attrs(obj, kTime, t)) {
      failed = true;
      return std::nullopt;
    }
    const int64_t seconds = days_from_civil(d[0], d[1], d[2]) * 86'400 + t[0] * 3600 + t[1] * 60 + t[2];
    return RuntimeValue::datetime(seconds * 1'000'000 + t[3] - *shift);
  }
  int is_date = PyObject_IsInstance(obj, types->date);
  if (is_date < 0) {
    failed = true;
    return std::nullopt;
  }
  if (is_date == 0) return std::nullopt;
  int64_t d[3];
  if (!int_attrs(obj, kDay, d)) {
    failed = true;
    return std::nullopt;
  }
  return RuntimeValue::date(static_cast<int32_t>(days_from_civil(d[0], d[1], d[2])));
}

// One parameter's walk: the containers on the current path, so that a
// list or dict holding itself is refused instead of walked forever, and the
// depth is bounded by what a record could hold.
struct ParamWalk {
  std::string_view name;
  std::vector<PyObject*> path;
};

std::optional<RuntimeValue> convert(PyObject* obj, ParamWalk& walk);

// Enters a container; false with ValueError set when it is already on the
// path or one level too deep.
bool enter_container(PyObject* obj, ParamWalk& walk) {
  if (std::find(walk.path.begin(), walk.path.end(), obj) != walk.path.end()) {
    raise(PyExc_ValueError, fmt::format("parameter `{}` refers to itself", text::clip_input(walk.name)));
    return false;
  }
  if (walk.path.size() >= json::kMaxDepth) {
    raise(PyExc_ValueError,
          fmt::format("parameter `{}` is nested deeper than {} levels", text::clip_input(walk.name), json::kMaxDepth));
    return false;
  }
  walk.path.push_back(obj);
  return true;
}

std::optional<RuntimeValue> list_param(PyObject* obj, ParamWalk& walk) {
  if (!enter_container(obj, walk)) return std::nullopt;
  const Py_ssize_t n = PyList_Size(obj);
  std::vector<RuntimeValue> items;
  items.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < PyList_Size(obj); ++i) {
    // A float runs no Python code, so needs no reference of its own: a
    // query vector's components are taken as convert would take them.
    if (PyObject* raw = PyList_GetItem(obj, i); raw && PyFloat_CheckExact(raw)) {
      items.push_back(RuntimeValue::float_(PyFloat_AsDouble(raw)));
      continue;
    }
    PyRef item = PyRef::borrow(PyList_GetItem(obj, i));
    if (!item) return std::nullopt;
    auto v = convert(item.get(), walk);
    if (!v) return std::nullopt;
    items.push_back(std::move(*v));
  }
  walk.path.pop_back();
  return RuntimeValue::list(std::move(items));
}

// Walks a dict into a map, refusing a dict that changes under the walk
// (a value's conversion can run Python code). `walk` is null for the
// top-level parameters dict, whose keys name the walks of their values.
std::optional<ValueMap> map_param(PyObject* dict, ParamWalk* walk) {
  if (walk != nullptr && !enter_container(dict, *walk)) return std::nullopt;
  ValueMap out;
  const Py_ssize_t size = PyDict_Size(dict);
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    PyRef k = PyRef::borrow(key);
    PyRef v = PyRef::borrow(value);
    auto name = key_text(k.get());
    if (!name) return std::nullopt;
    std::optional<RuntimeValue> converted;
    if (walk != nullptr) {
      converted = convert(v.get(), *walk);
    } else {
      ParamWalk own{*name, {}};
      converted = convert(v.get(), own);
    }
    if (!converted) return std::nullopt;
    if (PyDict_Size(dict) != size) {
      raise(PyExc_RuntimeError, "dictionary changed size during iteration");
      return std::nullopt;
    }
    int present = PyDict_Contains(dict, k.get());
    if (present < 0) return std::nullopt;
    if (present == 0) {
      raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
      return std::nullopt;
    }
    out.insert(std::move(*name), std::move(*converted));
  }
  if (walk != nullptr) walk->path.pop_back();
  return out;
}

}  // namespace

PyObject* runtime_value_to_py(const RuntimeValue& v) {
  using Kind = RuntimeValue::Kind;
  switch (v.kind()) {
    case Kind::Null: Py_RETURN_NONE;
    case Kind::Bool: return PyBool_FromLong(*v.as_bool() ? 1 : 0);
    case Kind::Integer: return PyLong_FromLongLong(*v.as_integer());
    case Kind::Float: return PyFloat_FromDouble(*v.as_float());
    case Kind::String: return new_str(*v.as_string());
    case Kind::List: return list_of(*v.as_list());
    case Kind::Map: return map_of(*v.as_map());
    case Kind::Node: return node_of(*v.as_node());
    case Kind::Rel: return rel_of(*v.as_rel());
    case Kind::Date: return date_to_py(v.as_date()->days);
    case Kind::DateTime: return datetime_to_py(v.as_datetime()->micros);
    case Kind::Bytes: return bytes_to_py(*v.as_bytes());
    case Kind::Vector: return float_list(std::get<RuntimeValue::Vector>(v.payload()).items);
    case Kind::Vector8: {
      const auto& q = std::get<RuntimeValue::Vector8>(v.payload());
      return dequantized_list(q.codes, q.scale);
    }
    case Kind::Path: return list_of(std::get<RuntimeValue::Path>(v.payload()).items);
  }
  Py_RETURN_NONE;
}

PyObject* table_cell_to_py(const exec::ResultTable::Cell& cell) {
  using Kind = RuntimeValue::Kind;
  if (cell.value) return runtime_value_to_py(*cell.value);
  switch (cell.kind) {
    case Kind::Bool: return PyBool_FromLong(cell.boolean ? 1 : 0);
    case Kind::Integer: return PyLong_FromLongLong(cell.integer);
    case Kind::Float: return PyFloat_FromDouble(cell.real);
    case Kind::String: return new_str(cell.text);
    default: Py_RETURN_NONE;
  }
}

PyObject* table_row_to_dict(const exec::ResultTable& table, size_t row, std::span<PyObject* const> keys) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (size_t c = 0; c < table.width(); ++c) {
    PyRef v = PyRef::steal(table_cell_to_py(table.cell(row, c)));
    if (!v || PyDict_SetItem(dict.get(), keys[c], v.get()) < 0) return nullptr;
  }
  return dict.release();
}

std::optional<exec::Params> params_from_dict(PyObject* dict) { return map_param(dict, nullptr); }

namespace {

std::optional<RuntimeValue> convert(PyObject* obj, ParamWalk& walk) {
  // Exact built-in types first: the same answers as the ordered attempts
  // below, without raising and clearing their refusals.
  if (obj == Py_None) return RuntimeValue::null();
  if (PyBool_Check(obj)) return RuntimeValue::boolean(obj == Py_True);
  if (PyLong_CheckExact(obj)) {
    if (auto v = integer_of(obj)) return v;
    if (auto f = float_of(obj)) return f;
  } else if (PyFloat_CheckExact(obj)) {
    return RuntimeValue::float_(PyFloat_AsDouble(obj));
  } else if (PyUnicode_CheckExact(obj)) {
    if (auto s = string_of(obj)) return s;
  } else if (PyList_CheckExact(obj)) {
    // A plain list or dict would only raise and clear every refusal below
    // (two Python exceptions per container) before reaching its walk.
    return list_param(obj, walk);
  } else if (PyDict_CheckExact(obj)) {
    auto m = map_param(obj, &walk);
    if (!m) return std::nullopt;
    return RuntimeValue::map(std::move(*m));
  } else {
    if (is_numpy_bool(obj)) {
      int truth = PyObject_IsTrue(obj);
      if (truth < 0) return std::nullopt;
      return RuntimeValue::boolean(truth == 1);
    }
    PyRef index = PyRef::steal(PyNumber_Index(obj));
    if (index) {
      if (auto v = integer_of(index.get())) return v;
    } else {
      PyErr_Clear();
    }
    if (auto f = float_of(obj)) return f;
    if (PyUnicode_Check(obj)) {
      if (auto s = string_of(obj)) return s;
    }
  }
  if (PyBytes_Check(obj)) {
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(obj, &data, &n) < 0) return std::nullopt;
    return RuntimeValue::bytes(std::vector<uint8_t>(data, data + n));
  }
  bool failed = false;
  if (auto d = date_of(obj, walk.name, failed)) return d;
  if (failed) return std::nullopt;
  if (PyList_Check(obj)) return list_param(obj, walk);
  if (PyDict_Check(obj)) {
    auto m = map_param(obj, &walk);
    if (!m) return std::nullopt;
    return RuntimeValue::map(std::move(*m));
  }
  raise(PyExc_ValueError, fmt::format("unsupported Python value for Cypher parameter: {}", type_name(obj)));
  return std::nullopt;
}

}  // namespace

}  // namespace velk::py
