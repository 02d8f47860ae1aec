#pragma once

// Stored values, nodes and edges to plain Python objects. Every function
// returns a new reference, or null with the Python error set.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/node_id.h"
#include "py/pyapi.h"
#include "storage/snapshot/read_types.h"
#include "storage/value.h"

namespace velk::py {

PyObject* value_to_py(const Value& v);
// A new dict of the properties, keys in ascending order.
PyObject* properties_to_dict(const PropertyMap& props);
PyObject* node_id_to_py(const NodeId& id);

// {"id", "label", "labels", "lsn", "schema_version", "properties"}; the
// first label in ascending order is "label" ("" without labels).
PyObject* node_to_dict(const StoredNode& node);
// {"edge_type", "src", "dst", "lsn", "properties"}.
PyObject* edge_to_dict(const EdgeRecord& edge);
PyObject* edges_to_list(std::span<const EdgeRecord> edges);

// datetime.date of a day count since 1970-01-01; datetime.datetime in UTC of
// a microsecond count since the epoch. ValueError outside years 1..9999.
PyObject* date_to_py(int64_t days);
PyObject* datetime_to_py(int64_t micros);

// Calendar pieces of a day count since 1970-01-01 (proleptic Gregorian).
struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};
CivilDate civil_from_days(int64_t days);

}  // namespace velk::py
