#pragma once

// The identity of a text index declaration: its label and the set of
// properties it covers, kept sorted and without repeats.

#include <span>
#include <string>
#include <string_view>

#include "storage/manifest/search_index_decl.h"

namespace velk {

// The descriptor with `properties` sorted ascending (bytewise), repeats removed.
TextIndexDescriptor text_index_key(std::string_view name, std::string_view label,
                                   std::span<const std::string> properties);

// True when the descriptor is on `label` and covers exactly the set of
// `properties` (after sorting and removing repeats).
bool text_index_matches(const TextIndexDescriptor& descriptor, std::string_view label,
                        std::span<const std::string> properties);

}  // namespace velk
