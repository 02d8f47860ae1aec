#include "py/value_to_py.h"

namespace velk::py {

namespace {

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

const DatetimeApi* datetime_api() {
  static DatetimeApi api;
  if (api.utc != nullptr) return &api;
  PyRef mod = PyRef::steal(PyImport_ImportModule("datetime"));
  if (!mod) return nullptr;
  PyRef date = PyRef::steal(PyObject_GetAttrString(mod.get(), "date"));
  PyRef dt = date ? PyRef::steal(PyObject_GetAttrString(mod.get(), "datetime")) : PyRef();
  PyRef tz = dt ? PyRef::steal(PyObject_GetAttrString(mod.get(), "timezone")) : PyRef();
  PyRef utc = tz ? PyRef::steal(PyObject_GetAttrString(tz.get(), "utc")) : PyRef();
  if (!utc) return nullptr;
  api.date = date.release();
  api.datetime = dt.release();
  api.utc = utc.release();
  return &api;
}

PyObject* date_to_py(int64_t days) {
  const DatetimeApi* api = datetime_api();
  if (api == nullptr) return nullptr;
  CivilDate c = civil_from_days(days);
  return PyObject_CallFunction(api->date, "LII", static_cast<long long>(c.year), c.month, c.day);
}

PyObject* datetime_to_py(int64_t micros) {
  const DatetimeApi* api = datetime_api();
  if (api == nullptr) return nullptr;
  int64_t seconds = floor_div(micros, 1'000'000);
  int64_t micro = micros % 1'000'000;  // seconds * 1'000'000 can overflow
  if (micro < 0) micro += 1'000'000;
  int64_t days = floor_div(seconds, 86'400);
  int64_t sod = seconds - days * 86'400;
  CivilDate c = civil_from_days(days);
  return PyObject_CallFunction(api->datetime, "LIIIIIIO", static_cast<long long>(c.year), c.month, c.day,
                               static_cast<unsigned>(sod / 3600), static_cast<unsigned>(sod / 60 % 60),
                               static_cast<unsigned>(sod % 60), static_cast<unsigned>(micro), api->utc);
}

PyObject* bytes_to_py(std::span<const uint8_t> bytes) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()));
}

PyObject* float_list(std::span<const float> xs) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(xs.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < xs.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(static_cast<double>(xs[i]));
    if (f == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), f);  // steals
  }
  return list.release();
}

PyObject* dequantized_list(std::span<const int8_t> codes, float scale) {
  std::vector<float> xs;
  xs.reserve(codes.size());
  // One rounding to 32 bits, as the stored form is read back elsewhere.
  for (int8_t c : codes) xs.push_back(static_cast<float>(c) * scale);
  return float_list(xs);
}

bool set_dict_item(PyObject* dict, const char* key, PyObject* value) {
  if (value == nullptr) return false;
  int rc = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return rc == 0;
}

CivilDate civil_from_days(int64_t days) {
  // Howard Hinnant's days-to-civil, on 400-year eras.
  int64_t z = days + 719468;
  int64_t era = floor_div(z, 146097);
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{m <= 2 ? y + 1 : y, m, d};
}

PyObject* node_id_to_py(const NodeId& id) {
  char buf[36];
  id.uuid().write_chars(buf);
  return PyUnicode_FromStringAndSize(buf, 36);
}

PyObject* properties_to_dict(const PropertyMap& props) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [name, value] : props) {
    PyRef key = PyRef::steal(new_str(name));
    if (!key) return nullptr;
    PyRef v = PyRef::steal(value_to_py(value));
    if (!v) return nullptr;
    if (PyDict_SetItem(dict.get(), key.get(), v.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* value_to_py(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      Py_RETURN_NONE;
    case Value::Kind::Bool:
      return PyBool_FromLong(*v.as_bool() ? 1 : 0);
    case Value::Kind::I64:
      return PyLong_FromLongLong(*v.as_i64());
    case Value::Kind::F64:
      return PyFloat_FromDouble(*v.as_f64());
    case Value::Kind::Str:
      return new_str(*v.as_str());
    case Value::Kind::Bytes:
      return bytes_to_py(*v.as_bytes());
    case Value::Kind::Vec:
      return float_list(*v.as_vec());
    case Value::Kind::VecI8: {
      const VecI8& q = *v.as_vec_i8();
      return dequantized_list(q.codes, q.scale);
    }
    case Value::Kind::Date:
      return date_to_py(v.as_date()->days);
    case Value::Kind::DateTime:
      return datetime_to_py(v.as_datetime()->micros);
    case Value::Kind::List: {
      const auto& items = *v.as_list();
      PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
      if (!list) return nullptr;
      for (size_t i = 0; i < items.size(); ++i) {
        PyObject* item = value_to_py(items[i]);
        if (item == nullptr) return nullptr;
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
      }
      return list.release();
    }
    case Value::Kind::Map:
      return properties_to_dict(*v.as_map());
  }
  Py_RETURN_NONE;
}

PyObject* node_to_dict(const StoredNode& node) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  if (!set_dict_item(d, "id", node_id_to_py(node.id))) return nullptr;
  if (!set_label_items(d, node.labels)) return nullptr;
  if (!set_dict_item(d, "lsn", PyLong_FromUnsignedLongLong(node.lsn))) return nullptr;
  if (!set_dict_item(d, "schema_version", PyLong_FromUnsignedLongLong(node.schema_version))) return nullptr;
  if (!set_dict_item(d, "properties", properties_to_dict(node.properties))) return nullptr;
  return dict.release();
}

PyObject* StrCache::get(std::string_view text) {
  if (auto it = strs_.find(text); it != strs_.end()) return Py_NewRef(it->second.get());
  PyObject* s = new_str(text);
  if (s != nullptr && strs_.size() < kLimit) strs_.emplace(std::string(text), PyRef::borrow(s));
  return s;
}

namespace {

// `value` under the cached key `key`; the value's reference is taken.
bool set_cached_item(PyObject* dict, StrCache& names, std::string_view key, PyObject* value) {
  PyRef v = PyRef::steal(value);
  if (!v) return false;
  PyRef k = PyRef::steal(names.get(key));
  return k && PyDict_SetItem(dict, k.get(), v.get()) == 0;
}

}  // namespace

PyObject* node_to_dict(const StoredNode& node, StrCache& names) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  if (!set_cached_item(d, names, "id", node_id_to_py(node.id))) return nullptr;
  const std::string_view first = node.labels.empty() ? std::string_view() : std::string_view(*node.labels.begin());
  if (!set_cached_item(d, names, "label", names.get(first))) return nullptr;
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(node.labels.size())));
  if (!list) return nullptr;
  Py_ssize_t at = 0;
  for (const std::string& name : node.labels) {
    PyObject* s = names.get(name);
    if (s == nullptr) return nullptr;
    PyList_SetItem(list.get(), at++, s);  // steals
  }
  if (!set_cached_item(d, names, "labels", list.release())) return nullptr;
  if (!set_cached_item(d, names, "lsn", PyLong_FromUnsignedLongLong(node.lsn))) return nullptr;
  if (!set_cached_item(d, names, "schema_version", PyLong_FromUnsignedLongLong(node.schema_version))) return nullptr;
  PyRef props = PyRef::steal(PyDict_New());
  if (!props) return nullptr;
  for (const auto& [name, value] : node.properties) {
    PyRef key = PyRef::steal(names.get(name));
    if (!key) return nullptr;
    PyRef v = PyRef::steal(value_to_py(value));
    if (!v) return nullptr;
    if (PyDict_SetItem(props.get(), key.get(), v.get()) < 0) return nullptr;
  }
  if (!set_cached_item(d, names, "properties", props.release())) return nullptr;
  return dict.release();
}

PyObject* edge_to_dict(const EdgeRecord& edge) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  if (!set_dict_item(d, "edge_type", new_str(edge.edge_type))) return nullptr;
  if (!set_dict_item(d, "src", node_id_to_py(edge.src))) return nullptr;
  if (!set_dict_item(d, "dst", node_id_to_py(edge.dst))) return nullptr;
  if (!set_dict_item(d, "lsn", PyLong_FromUnsignedLongLong(edge.lsn))) return nullptr;
  if (!set_dict_item(d, "properties", properties_to_dict(edge.properties))) return nullptr;
  return dict.release();
}

PyObject* edges_to_list(std::span<const EdgeRecord> edges) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  size_t row = 0;
  for (const EdgeRecord& e : edges) {
    if (!convert_on(++row)) return nullptr;
    PyRef d = PyRef::steal(edge_to_dict(e));
    if (!d || PyList_Append(list.get(), d.get()) < 0) return nullptr;
  }
  return list.release();
}

}  // namespace velk::py
