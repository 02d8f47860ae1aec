#pragma once

// The byte key of composite equality indexes: the flush build writes it and
// the lookups probe with it, so both must come from this one function.

#include <optional>
#include <span>
#include <string>

#include "storage/record/value.h"

namespace velk {

// Per value, in order: a tag byte, the payload length as u32 little-endian,
// the payload. Bool "b" (one byte 0/1); I64 and F64 both "n" with the IEEE
// bits of the value as a double, big-endian, so 1 and 1.0 meet (-0.0 is
// 0.0); Str "s" (UTF-8); Bytes "x"; Date "d" (i32 days, big-endian);
// DateTime "t" (i64, big-endian). None when a value is Null, NaN, a vector,
// a list or a map, or a payload exceeds u32. The empty tuple is the empty
// key.
std::optional<std::string> composite_index_key(std::span<const Value* const> values);

}  // namespace velk
