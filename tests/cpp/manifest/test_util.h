#pragma once

#include <string>
#include <string_view>

#include "core/json_reader.h"

namespace velk::manifest_test {

// Reads one value with `read` and requires the document to end there.
template <class F>
auto read_doc(std::string_view text, F&& read) -> decltype(read(std::declval<json::Reader&>())) {
  json::Reader r(text);
  auto v = read(r);
  if (!v) return v;
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return v;
}

// The error text with its position, or "ok".
template <class R>
std::string error_text(const R& r) {
  return r ? std::string("ok") : r.error().to_string();
}

// The message without its position.
template <class R>
std::string error_message(const R& r) {
  return r ? std::string("ok") : r.error().message;
}

}  // namespace velk::manifest_test
