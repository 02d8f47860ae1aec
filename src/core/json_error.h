#pragma once

#include <cstddef>
#include <string>

namespace velk::json {

// An error of the JSON reader or writer. `line` is 1-based; 0 means the
// error has no position (writer errors).
struct JsonError {
  std::string message;
  size_t line = 0;
  size_t column = 0;

  // "{message} at line {line} column {column}", or the message alone.
  std::string to_string() const;
  bool operator==(const JsonError&) const = default;
};

}  // namespace velk::json
