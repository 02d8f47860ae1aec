#pragma once

// Which property indexes of the node tables can answer a lookup by value.
// An index serves a lookup only when every node table that may hold a
// matching node has a usable one; otherwise the lookup scans. These
// decisions read the manifest's descriptors alone and do no I/O. The reads
// of the index objects themselves (paged indexes, their legacy sidecars, the
// memtable's equality registry) are members of `Snapshot`.
//
// An equality or composite descriptor is usable only when its
// `mixed_type_complete` is set and its `path` is not empty: a flush lists an
// index that left keys out as incomplete, and one it could not build with an
// empty path.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/index/legacy_property_sidecar.h"
#include "storage/manifest/index_descriptors.h"
#include "storage/record/value.h"

namespace velk {

struct Manifest;
struct SstDescriptor;

enum class PropertyIndexKind : uint8_t { Unique, Equality };

// The index of one table that serves a text lookup of one property; the
// descriptor lives in the manifest the caller holds.
struct PropertyIndexDef {
  PropertyIndexKind kind = PropertyIndexKind::Equality;
  const UniquePropertyIndexDescriptor* unique = nullptr;      // kind Unique
  const EqualityIndexDescriptor* equality = nullptr;          // kind Equality
};

bool equality_descriptor_usable(const EqualityIndexDescriptor& d);
bool composite_descriptor_usable(const CompositeEqualityIndexDescriptor& d);

// A table whose single label is `label` answers through its first unique
// index on the property; otherwise (or when it has none) through its first
// usable equality index on the property. None when neither exists.
std::optional<PropertyIndexDef> find_property_index_def(const SstDescriptor& table, std::string_view label,
                                                        std::string_view property);
// One definition per position, in order; none as soon as a table has none.
std::optional<std::vector<PropertyIndexDef>> property_index_defs_for_ssts(const Manifest& manifest,
                                                                          std::span<const size_t> positions,
                                                                          std::string_view label,
                                                                          std::string_view property);
// The positions whose table may hold `label`, in order. With
// `empty_label_keeps_all` the empty label keeps every position.
std::vector<size_t> retain_ssts_with_label(const Manifest& manifest, std::span<const size_t> positions,
                                           std::string_view label, bool empty_label_keeps_all = false);
// Per position, the table's first usable equality descriptor on the
// property, when it can key `value`; none as soon as one cannot.
std::optional<std::vector<std::pair<size_t, const EqualityIndexDescriptor*>>> equality_coverage(
    const Manifest& manifest, std::span<const size_t> positions, std::string_view property, const Value& value);
// Per position, the table's first usable composite descriptor on exactly
// `properties` (same names, same order); none as soon as one has none.
std::optional<std::vector<const CompositeEqualityIndexDescriptor*>> composite_defs_for_ssts(
    const Manifest& manifest, std::span<const size_t> positions, std::span<const std::string> properties);
// Whether every table has a usable equality descriptor on the property,
// whatever its key encoding. True for no table.
bool all_have_equality_sidecar(const Manifest& manifest, std::span<const size_t> positions, std::string_view property);
// The first usable equality descriptor of a table on the property.
const EqualityIndexDescriptor* first_usable_equality(const SstDescriptor& table, std::string_view property);

// The key a value has in an equality index of this encoding: "scalar_v1"
// keys Bool and Str values by their equality key, and every value that has
// one when the index keys all kinds; "string_v0" keys Str values by their
// bytes. None for every other value.
std::optional<std::string> equality_index_key(const EqualityIndexDescriptor& d, const Value& value);

// Ascending node ids without duplicates: the storage order of postings and
// of every id answer.
void sort_unique_ids(std::vector<NodeId>& ids);

}  // namespace velk
