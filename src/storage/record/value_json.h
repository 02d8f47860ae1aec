#pragma once

// The tagged JSON form of property values: plain JSON for null, booleans,
// integers, floats, strings and float vectors, and a one-member object
// {"$tag":...} for every other variant. The codec is declared as members of
// `Value` and `PropertyMap` (storage/value.h); this header gathers what its
// callers need alongside it.

#include <array>
#include <string_view>

#include "core/json_reader.h"
#include "storage/record/value.h"

namespace velk::value_json {

// The tags in the order the unknown-tag message lists them.
inline constexpr std::array<std::string_view, 6> kTags = {"$date", "$datetime", "$list", "$map", "$bytes", "$i8vec"};

}  // namespace velk::value_json
