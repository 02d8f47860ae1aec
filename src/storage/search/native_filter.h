#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "core/byte_codec.h"
#include "storage/record/native_filter_value.h"
#include "storage/storage_error.h"

namespace velk {
class PropertyMap;
}

namespace velk::native_filter {

// A node's native-filter values, ordered by property name (byte order).
using FilterMap = std::map<std::string, NativeFilterValue>;

// Invariant "native-filter property name is empty" for the first empty name.
StorageResult<void> check_property_name(const FilterMap& filters);

// Bytes write_property_set appends: a u64 count, then per property its name
// (u64 length and bytes) and its value in footer form. Saturates.
uint64_t property_set_size(const FilterMap& filters);
void write_property_set(byte_codec::ByteWriter& w, const FilterMap& filters);

// Same names and, pairwise, the same kind and payload; floating-point values
// compare by bit pattern, so -0.0 and 0.0 differ and a NaN equals itself.
bool values_equal(const FilterMap& a, const FilterMap& b);

// The node's values of the advertised properties that qualify as native
// filters (scalars; finite floats, -0.0 stored as 0.0).
FilterMap from_properties(const PropertyMap& properties, std::span<const std::string> advertised);

}  // namespace velk::native_filter
