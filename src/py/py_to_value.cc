#include "py/py_to_value.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "core/text.h"

namespace velk::py {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kUrn = "urn:uuid:";
constexpr size_t kGroupLen[5] = {8, 4, 4, 4, 12};

// Decodes 32 hex digits, skipping hyphens; the caller has checked the form.
NodeId decode_digits(std::string_view s) {
  Uuid::Bytes b{};
  size_t nib = 0;
  for (char c : s) {
    if (c == '-') continue;
    int v = hex_digit(c);
    b[nib / 2] = static_cast<uint8_t>(nib % 2 == 0 ? v << 4 : (b[nib / 2] | v));
    ++nib;
  }
  return NodeId(b);
}

bool is_hyphenated(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : hex_digit(s[i]) < 0) return false;
  }
  return true;
}

// The reason an unaccepted text fails, by the first rule that applies.
std::string diagnose(std::string_view text) {
  std::string_view inner = text;
  size_t offset = 0;
  bool wrapped = false;
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    inner = text.substr(1, text.size() - 2);
    offset = 1;
    wrapped = true;
  } else if (text.starts_with(kUrn)) {
    inner = text.substr(kUrn.size());
    offset = kUrn.size();
    wrapped = true;
  }
  for (size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    if (c == '-' || hex_digit(c) >= 0) continue;
    // Report the whole character, counted in characters of the input.
    size_t start = offset + i;
    size_t len = 1;
    auto lead = static_cast<unsigned char>(c);
    if (lead >= 0xF0) {
      len = 4;
    } else if (lead >= 0xE0) {
      len = 3;
    } else if (lead >= 0xC0) {
      len = 2;
    }
    size_t position = 1;
    for (size_t k = 0; k < start; ++k) position += (static_cast<unsigned char>(text[k]) & 0xC0) != 0x80;
    return fmt::format("invalid character: found `{}` at {}", text.substr(start, len), position);
  }
  size_t dashes = 0;
  for (char c : inner) dashes += c == '-';
  if (!wrapped && dashes == 0) {
    return fmt::format("invalid length: expected length 32 for simple format, found {}", text.size());
  }
  if (dashes != 4) return fmt::format("invalid group count: expected 5, found {}", dashes + 1);
  size_t start = 0;
  for (size_t g = 0; g < 5; ++g) {
    size_t end = g < 4 ? inner.find('-', start) : inner.size();
    size_t len = end - start;
    if (len != kGroupLen[g]) {
      size_t found = g < 4 ? len : text.size() - 24;
      return fmt::format("invalid group length in group {}: expected {}, found {}", g, kGroupLen[g], found);
    }
    start = end + 1;
  }
  // Every group has its length, so only the wrapper itself is wrong (a
  // simple-format body inside braces cannot get here: it has no hyphen).
  return fmt::format("invalid length: expected length 32 for simple format, found {}", text.size());
}

std::optional<NodeId> accept(std::string_view text) {
  if (text.size() == 32) {
    for (char c : text) {
      if (hex_digit(c) < 0) return std::nullopt;
    }
    return decode_digits(text);
  }
  if (text.size() == 36 && is_hyphenated(text)) return decode_digits(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}' && is_hyphenated(text.substr(1, 36))) {
    return decode_digits(text.substr(1, 36));
  }
  if (text.size() == 45 && text.starts_with(kUrn) && is_hyphenated(text.substr(kUrn.size()))) {
    return decode_digits(text.substr(kUrn.size()));
  }
  return std::nullopt;
}

std::optional<int64_t> as_i64(PyObject* obj) {
  PyRef idx;
  PyObject* num = obj;
  if (!PyLong_Check(obj)) {
    if (!PyIndex_Check(obj)) return std::nullopt;
    idx = PyRef::steal(PyNumber_Index(obj));
    if (!idx) {
      PyErr_Clear();
      return std::nullopt;
    }
    num = idx.get();
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(num, &overflow);
  if (overflow != 0) return std::nullopt;
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<int64_t>(v);
}

std::optional<double> as_f64(PyObject* obj) {
  double d = PyFloat_AsDouble(obj);
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return d;
}

std::optional<std::vector<float>> as_vec(PyObject* obj) {
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) return std::nullopt;
  std::vector<float> out;
  if (PyList_Check(obj)) {
    // Element by element, re-reading the size: a conversion hook may
    // shrink the list.
    for (Py_ssize_t i = 0; i < PyList_Size(obj); ++i) {
      PyRef item = PyRef::borrow(PyList_GetItem(obj, i));
      auto d = as_f64(item.get());
      if (!d) return std::nullopt;
      out.push_back(static_cast<float>(*d));
    }
    return out;
  }
  PyRef it = PyRef::steal(PyObject_GetIter(obj));
  if (!it) {
    PyErr_Clear();
    return std::nullopt;
  }
  while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
    auto d = as_f64(item.get());
    if (!d) return std::nullopt;
    out.push_back(static_cast<float>(*d));
  }
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return out;
}

}  // namespace

bool is_numpy_bool(PyObject* obj) {
  PyTypeObject* t = Py_TYPE(obj);
  PyRef module = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  auto m = PyUnicode_Check(module.get()) ? str_utf8(module.get()) : std::nullopt;
  if (!m || *m != "numpy") {
    PyErr_Clear();
    return false;
  }
  PyRef name = PyRef::steal(PyType_GetName(t));
  auto n = name ? str_utf8(name.get()) : std::nullopt;
  if (!n) {
    PyErr_Clear();
    return false;
  }
  return *n == "bool_" || *n == "bool";
}

std::optional<NodeId> parse_node_id(std::string_view text) {
  if (auto id = accept(text)) return id;
  std::string msg = fmt::format("invalid UUID '{}': {}", text::clip_input(text), diagnose(text));
  PyErr_SetString(PyExc_ValueError, msg.c_str());
  return std::nullopt;
}

std::optional<Value> py_to_property_value(PyObject* obj) {
  if (obj == Py_None) return Value::null();
  if (PyBool_Check(obj)) return Value::boolean(obj == Py_True);
  if (!PyLong_Check(obj) && !PyFloat_Check(obj) && !PyUnicode_Check(obj) && !PyBytes_Check(obj) &&
      is_numpy_bool(obj)) {
    int truth = PyObject_IsTrue(obj);
    if (truth < 0) {
      PyErr_Clear();
    } else {
      return Value::boolean(truth != 0);
    }
  }
  if (!PyFloat_Check(obj)) {
    if (auto v = as_i64(obj)) return Value::i64(*v);
  }
  if (auto d = as_f64(obj)) return Value::f64(*d);
  if (PyUnicode_Check(obj)) {
    if (auto s = str_utf8(obj)) return Value::str(std::string(*s));
    PyErr_Clear();
  } else if (PyBytes_Check(obj)) {
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(obj, &data, &n) < 0) return std::nullopt;
    return Value::bytes(Value::Bytes(data, data + n));
  } else if (auto v = as_vec(obj)) {
    return Value::vec(std::move(*v));
  }
  PyRef name = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
  if (!name) return std::nullopt;
  PyErr_Format(PyExc_ValueError, "unsupported Python value: %S", name.get());
  return std::nullopt;
}

std::optional<PropertyMap> properties_from_dict(PyObject* dict, std::string_view skip_a, std::string_view skip_b) {
  std::vector<PropertyMap::Entry> entries;
  const Py_ssize_t size = PyDict_Size(dict);
  entries.reserve(static_cast<size_t>(size));
  Py_ssize_t pos = 0;
  PyObject* k = nullptr;
  PyObject* v = nullptr;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    // The value's conversion hooks may change the dict: hold both.
    PyRef key = PyRef::borrow(k);
    PyRef value = PyRef::borrow(v);
    if (!PyUnicode_Check(key.get())) {
      PyErr_SetString(PyExc_TypeError, cannot_convert(key.get(), "PyString").c_str());
      return std::nullopt;
    }
    auto name = str_utf8(key.get());
    if (!name) return std::nullopt;
    if ((!skip_a.empty() && *name == skip_a) || (!skip_b.empty() && *name == skip_b)) continue;
    auto converted = py_to_property_value(value.get());
    if (!converted) return std::nullopt;
    if (PyDict_Size(dict) != size) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return std::nullopt;
    }
    entries.emplace_back(std::string(*name), std::move(*converted));
  }
  return PropertyMap::from_entries(std::move(entries));
}

}  // namespace velk::py
