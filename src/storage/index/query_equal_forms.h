#pragma once

// Equality of stored values as queries compare them, so that index lookups
// answer exactly what a scan with the query's equality would: an integer
// equals a float when the integer, converted to the nearest float, equals
// it (the float 2^53 equals the integers 2^53 and 2^53 + 1); NaN equals
// nothing; -0.0 equals 0.0. Every other kind equals only itself. Indexes
// key the stored value with its kind, so a lookup probes every stored form
// that can compare equal and checks each candidate again with
// `query_equal`.

#include <vector>

#include "storage/record/value.h"

namespace velk {

// The stored values that compare equal to `value`: for an integer n, n and
// the float nearest n; for a float f, f and every integer that converts to
// f (none when f is not integral or lies beyond the integers, up to about
// a thousand near 2^63); nothing for NaN and Null; otherwise `value`.
std::vector<Value> query_equal_forms(const Value& value);

// Whether a stored value equals `wanted` as the query's equality has it.
bool query_equal(const Value& stored, const Value& wanted);

}  // namespace velk
