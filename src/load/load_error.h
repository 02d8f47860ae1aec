#pragma once

// The loaders' error: a message text, possibly wrapped in a context text
// ("walking vault at {}"); callers show only the outermost text.

#include <expected>
#include <string>

namespace velk::load {

struct LoadError {
  std::string message;
};

template <class T>
using LoadResult = std::expected<T, LoadError>;

}  // namespace velk::load
