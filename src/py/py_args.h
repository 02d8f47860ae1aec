#pragma once

// Argument parsing of the binding's methods: positional and keyword
// arguments matched against a parameter list, and the typed extraction of
// each argument. A wrong Python type is reported as
// "argument '{name}': {message}" with the underlying TypeError as its cause.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "py/pyapi.h"

namespace velk::py {

struct Param {
  const char* name;
  bool required;
};

// `function` is how messages name the callee: "Client.upsert_node".
struct Signature {
  const char* function;
  std::span<const Param> params;
};

// Fills `out` (one slot per parameter) with borrowed references, null for an
// absent optional argument. False with TypeError set when the arguments do
// not match: unknown keyword, a parameter given twice, too many positional
// arguments or a missing required one.
bool parse_args(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// Raises TypeError "argument '{name}': {message}" whose cause is a TypeError
// holding `message`. Returns null.
PyObject* raise_argument_error(const char* name, const std::string& message);
// When the pending exception is a TypeError, replaces it by the argument
// form above (the original becomes the cause); any other exception stays.
void wrap_pending_type_error(const char* name);

// Typed extraction. Each returns nothing with the Python error set.
// str or subclass -> its UTF-8 text (valid while the argument lives).
std::optional<std::string_view> arg_str(PyObject* o, const char* name);
// dict or subclass (checked only; the object itself is used).
bool arg_dict(PyObject* o, const char* name);
// A list (the object itself) or a tuple (as a new list): list arguments
// take either.
std::optional<PyRef> arg_list(PyObject* o, const char* name);
// A file-system path as os.fspath takes it: str, bytes or an os.PathLike
// (pathlib.Path); its text (UTF-8) or bytes as given.
std::optional<std::string> arg_path(PyObject* o, const char* name);
// Any object with __index__, 0..2^64-1; OverflowError passes unchanged.
std::optional<uint64_t> arg_u64(PyObject* o, const char* name);
// bool, or numpy's boolean scalar; an int such as 1 is refused.
std::optional<bool> arg_bool(PyObject* o, const char* name);
// A sequence of str (a str itself refused), in iteration order.
std::optional<std::vector<std::string>> arg_str_sequence(PyObject* o, const char* name);

}  // namespace velk::py
