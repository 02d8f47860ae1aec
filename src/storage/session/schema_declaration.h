#pragma once

// The two schema primitives the schema commands use on the copy of the
// schema they are about to publish.

#include <span>
#include <string>
#include <string_view>

#include "core/schema.h"
#include "storage/storage_error.h"

namespace velk {

// Declares `property` on `label` (creating the label when new), or, when it
// is declared already, turns on the given flags; flags are never turned off
// and an existing declaration keeps its type and nullability. A new name
// must pass the property-name rules (Core error); nothing is appended then,
// though a newly created label stays.
StorageResult<void> declare_property(Schema& schema, std::string_view label, std::string_view property,
                                     const DataType& data_type, bool unique, bool indexed);

// The label's declaration of the first of `names` (callers pass at least
// one), or null.
const PropertyDefRepr* label_property(const LabelDef* label, std::span<const std::string> names);

}  // namespace velk
