#pragma once

// Whether a node table can hold only strings for a property, from its
// footer alone: writes are not checked against the declared type, and a
// value its column refuses is kept in the overflow text instead.

#include <string_view>

#include "storage/snapshot/snapshot.h"

namespace velk::table_reads {

// True when the property's column is a text column and no row of the table
// kept anything in the overflow text (a refused value or an undeclared
// property); false when the footer cannot show it.
StorageResult<bool> table_holds_only_strings(const Snapshot& snap, const SstDescriptor& d, std::string_view property,
                                             const runtime::QueryContext* ctx);

}  // namespace velk::table_reads
