#include "core/json_error.h"

#include <fmt/format.h>

namespace velk::json {

std::string JsonError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace velk::json
