#pragma once

// Stored values, nodes and edges to plain Python objects. Every function
// returns a new reference, or null with the Python error set.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/node_id.h"
#include "core/pmap/seeded_hash.h"
#include "py/pyapi.h"
#include "storage/record/read_types.h"
#include "storage/record/value.h"

namespace velk::py {

PyObject* value_to_py(const Value& v);
// A new dict of the properties, keys in ascending order.
PyObject* properties_to_dict(const PropertyMap& props);
PyObject* node_id_to_py(const NodeId& id);

// {"id", "label", "labels", "lsn", "schema_version", "properties"}; the
// first label in ascending order is "label" ("" without labels).
PyObject* node_to_dict(const StoredNode& node);

// Python strs of the texts a bulk conversion meets again and again (dict
// keys, property and label names), each made once; at most kLimit kept, any
// other text is made anew each time.
class StrCache {
 public:
  static constexpr size_t kLimit = 4096;
  // A new reference; null with the error set.
  PyObject* get(std::string_view text);

 private:
  std::unordered_map<std::string, PyRef, pmap::SeededHash, std::equal_to<>> strs_;
};
// node_to_dict with the names taken from `names`: the same dict.
PyObject* node_to_dict(const StoredNode& node, StrCache& names);
// {"edge_type", "src", "dst", "lsn", "properties"}.
PyObject* edge_to_dict(const EdgeRecord& edge);
PyObject* edges_to_list(std::span<const EdgeRecord> edges);

// datetime.date of a day count since 1970-01-01; datetime.datetime in UTC of
// a microsecond count since the epoch. ValueError outside years 1..9999.
PyObject* date_to_py(int64_t days);
PyObject* datetime_to_py(int64_t micros);

// datetime.date, datetime.datetime and datetime.timezone.utc, imported on
// first use and kept for the process; null with the Python error set when
// the import fails.
struct DatetimeApi {
  PyObject* date = nullptr;
  PyObject* datetime = nullptr;
  PyObject* utc = nullptr;
};
const DatetimeApi* datetime_api();

PyObject* bytes_to_py(std::span<const uint8_t> bytes);
// A list of Python floats; the int8 form is dequantised first.
PyObject* float_list(std::span<const float> xs);
PyObject* dequantized_list(std::span<const int8_t> codes, float scale);

// Stores `value` under `key` and drops the reference to it; false with the
// Python error set (also when `value` is null).
bool set_dict_item(PyObject* dict, const char* key, PyObject* value);

// The "label" (first of `labels`, "" without any) and "labels" items of a
// node dict; `labels` holds unique names in ascending order.
template <class Labels>
bool set_label_items(PyObject* dict, const Labels& labels) {
  if (!set_dict_item(dict, "label", new_str(labels.empty() ? std::string_view() : std::string_view(*labels.begin())))) {
    return false;
  }
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return false;
  for (const std::string& name : labels) {
    PyRef s = PyRef::steal(new_str(name));
    if (!s || PyList_Append(list.get(), s.get()) < 0) return false;
  }
  return set_dict_item(dict, "labels", list.release());
}

// Rows handed to Python between two runs of the pending signal handlers
// while a long result is converted; false with the handler's exception set.
inline bool convert_on(size_t row) {
  constexpr size_t kRowsPerSignalCheck = 4096;
  return row % kRowsPerSignalCheck != 0 || PyErr_CheckSignals() == 0;
}

// Calendar pieces of a day count since 1970-01-01 (proleptic Gregorian).
struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};
CivilDate civil_from_days(int64_t days);

}  // namespace velk::py
