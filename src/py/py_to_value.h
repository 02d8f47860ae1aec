#pragma once

// Python arguments of the write and point-read methods to engine values.
// Only null, booleans, 64-bit integers, floats, text, byte strings and float
// vectors can be written through them.

#include <optional>
#include <string_view>

#include "core/node_id.h"
#include "py/pyapi.h"
#include "storage/record/value.h"

namespace velk::py {

// The four UUID text forms; otherwise ValueError "invalid UUID '{}': {}".
std::optional<NodeId> parse_node_id(std::string_view text);
// The same ids and errors, the digits read through a table: for callers
// that parse many ids and keep the old road behind a switch.
std::optional<NodeId> parse_node_id_by_table(std::string_view text);

// NumPy's boolean scalar, recognised by its type without importing NumPy.
bool is_numpy_bool(PyObject* obj);

// One Python value; nothing with the Python error set.
std::optional<Value> py_to_property_value(PyObject* obj);

// A dict (checked by the caller) to a property map; keys equal to
// `skip_a` / `skip_b` (when given) are left out.
std::optional<PropertyMap> properties_from_dict(PyObject* dict, std::string_view skip_a = {},
                                                std::string_view skip_b = {});
// The same map, a value of type str taken as text at once instead of being
// tried as a number first (which fails for it, at the cost of a raised and
// cleared error).
std::optional<PropertyMap> properties_from_dict_strs_first(PyObject* dict, std::string_view skip_a = {},
                                                           std::string_view skip_b = {});

}  // namespace velk::py
