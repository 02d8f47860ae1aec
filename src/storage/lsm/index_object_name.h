#pragma once

// Object names of the property indexes written next to a Nodes table:
//   {sst_id}-nodes-{suffix}.{family}_{part}.{ext}
// where the part comes from user property names. Every byte outside
// [A-Za-z0-9_-] is percent-encoded (%XX, upper-case hex), so no name can
// add a path segment or clash with another after a store's own escaping;
// a composite joins its encoded names with "+". A part whose encoded form is
// longer than 96 bytes becomes the 16-digit lower-case hex XXH3-64 of the
// raw text (a composite's names joined with "+").
// Descriptors keep the property names verbatim; readers follow their paths.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/uuid.h"
#include "storage/store/object_store_path.h"
#include "storage/store/paths.h"

namespace velk {

struct StoreHandle;

inline constexpr size_t kMaxIndexNamePart = paths::kMaxNamePartBytes;

// The name part of a single-property index.
std::string property_name_part(std::string_view property);
// The name part of a composite index over `properties` in their order.
std::string composite_name_part(std::span<const std::string> properties);

// Where one index object of a Nodes table lies.
struct IndexObjectPlace {
  std::string name;           // the object name
  std::string relative_path;  // sst/level{level}/{name}, as descriptors hold it
  ObjectPath path;            // the full object path under the namespace
};

// `family` is "idx", "eqidx" or "eqtix"; `ext` "pidx" or "bin".
IndexObjectPlace index_object_place(const StoreHandle& store, uint32_t level, const Uuid& sst_id,
                                    std::string_view name_suffix, std::string_view family, std::string_view part,
                                    std::string_view ext);

}  // namespace velk
