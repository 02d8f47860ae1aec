#pragma once

// The byte key of composite equality indexes, shared by the builds that
// write them and the lookups that probe them so that both always agree.
//
// Per value, in tuple order: a tag byte, the payload length as u32
// little-endian, the payload.
//   Bool "b": one byte 0 or 1
//   I64, F64 "n": IEEE-754 bits big-endian (an integer as the nearest
//     double; 0.0 and -0.0 both as zero bits)
//   Str "s": UTF-8 bytes; Bytes "x": the bytes
//   Date "d": day number i32 big-endian; DateTime "t": i64 big-endian
// Null, NaN, vectors, lists and maps give no key, and so does a payload
// longer than u32. The empty tuple has the empty key.

#include <optional>
#include <span>
#include <string>

#include "storage/record/value.h"

namespace velk {

std::optional<std::string> composite_index_key(std::span<const Value* const> values);

}  // namespace velk
