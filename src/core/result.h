#pragma once

#include <expected>
#include <utility>

namespace velk {

template <class T, class E>
using Result = std::expected<T, E>;

namespace detail {
template <class T, class E>
T take_value(std::expected<T, E>&& r) {
  return std::move(r).value();
}
template <class E>
void take_value(std::expected<void, E>&&) {}
}  // namespace detail

}  // namespace velk

// Unwraps a std::expected or returns its error from the enclosing function.
// The error converts implicitly into the caller's error type (CoreError into
// StorageError, and so on).
#define VELK_TRY(expr)                                                       \
  ({                                                                         \
    auto&& velk_try_r_ = (expr);                                             \
    if (!velk_try_r_) return std::unexpected(std::move(velk_try_r_).error()); \
    ::velk::detail::take_value(std::move(velk_try_r_));                      \
  })

#define VELK_ASSERT(cond, msg)                             \
  do {                                                     \
    if (!(cond)) ::velk::assert_failed(#cond, msg, __FILE__, __LINE__); \
  } while (0)

namespace velk {
[[noreturn]] void assert_failed(const char* cond, const char* msg, const char* file, int line);
}
