#include "py/py_to_value.h"

#include <fmt/format.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "core/text.h"

namespace velk::py {

namespace {

constexpr int hex_digit(char c) {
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

// Hex digit values by byte, -1 for any other byte.
constexpr auto kHexTable = [] {
  std::array<int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = static_cast<int8_t>(hex_digit(static_cast<char>(c)));
  return t;
}();

// Where the 32 digits of each form lie.
using DigitPlaces = std::array<uint8_t, 32>;
constexpr DigitPlaces kSimpleDigits = [] {
  DigitPlaces p{};
  for (size_t i = 0; i < 32; ++i) p[i] = static_cast<uint8_t>(i);
  return p;
}();
constexpr DigitPlaces kHyphenatedDigits = [] {
  DigitPlaces p{};
  size_t at = 0;
  for (size_t i = 0; i < 36; ++i) {
    if (i != 8 && i != 13 && i != 18 && i != 23) p[at++] = static_cast<uint8_t>(i);
  }
  return p;
}();

// The id whose digits lie at `places` from `s`, or none when one is not a
// hex digit; the caller has checked the hyphens.
std::optional<NodeId> decode_by_table(const char* s, const DigitPlaces& places) {
  Uuid::Bytes b{};
  int bad = 0;
  for (size_t k = 0; k < 16; ++k) {
    const int hi = kHexTable[static_cast<unsigned char>(s[places[2 * k]])];
    const int lo = kHexTable[static_cast<unsigned char>(s[places[2 * k + 1]])];
    bad |= hi | lo;
    b[k] = static_cast<uint8_t>((hi << 4) | (lo & 0xF));
  }
  if (bad < 0) return std::nullopt;
  return NodeId(b);
}

std::optional<NodeId> decode_hyphenated_by_table(const char* s) {
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  return decode_by_table(s, kHyphenatedDigits);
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

// accept() by table.
std::optional<NodeId> accept_by_table(std::string_view text) {
  switch (text.size()) {
    case 32:
      return decode_by_table(text.data(), kSimpleDigits);
    case 36:
      return decode_hyphenated_by_table(text.data());
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return decode_hyphenated_by_table(text.data() + 1);
    case 45:
      if (!text.starts_with(kUrn)) return std::nullopt;
      return decode_hyphenated_by_table(text.data() + kUrn.size());
    default:
      return std::nullopt;
  }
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

std::optional<NodeId> parse_node_id_by_table(std::string_view text) {
  if (auto id = accept_by_table(text)) return id;
  return parse_node_id(text);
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

namespace {

template <bool StrsFirst>
std::optional<PropertyMap> dict_properties(PyObject* dict, std::string_view skip_a, std::string_view skip_b) {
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
    std::optional<Value> converted;
    if constexpr (StrsFirst) {
      // An exact str has no number hooks; one that is not valid UTF-8
      // takes the general road to its error.
      if (PyUnicode_CheckExact(value.get())) {
        if (auto s = str_utf8(value.get())) {
          converted = Value::str(std::string(*s));
        } else {
          PyErr_Clear();
        }
      }
    }
    if (!converted) converted = py_to_property_value(value.get());
    if (!converted) return std::nullopt;
    if (PyDict_Size(dict) != size) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return std::nullopt;
    }
    entries.emplace_back(std::string(*name), std::move(*converted));
  }
  return PropertyMap::from_entries(std::move(entries));
}

}  // namespace

std::optional<PropertyMap> properties_from_dict(PyObject* dict, std::string_view skip_a, std::string_view skip_b) {
  return dict_properties<false>(dict, skip_a, skip_b);
}

std::optional<PropertyMap> properties_from_dict_strs_first(PyObject* dict, std::string_view skip_a,
                                                           std::string_view skip_b) {
  return dict_properties<true>(dict, skip_a, skip_b);
}

}  // namespace velk::py
