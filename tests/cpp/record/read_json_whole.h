#pragma once

#include <string_view>

#include "core/json_reader.h"
#include "storage/record/value_json.h"

namespace velk {

// `T::from_json` over the whole text: trailing bytes are an error too.
template <class T>
Result<T, json::JsonError> read_json_whole(std::string_view text) {
  json::Reader r(text);
  auto v = T::from_json(r);
  if (!v) return v;
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return v;
}

}  // namespace velk
