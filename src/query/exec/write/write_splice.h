#pragma once

// A bulk SET written into the stored record it changes: where no check of
// SET can fail and the record holds plain values only, the new record is
// the old one's bytes with the set properties written in, which is what
// decoding it, setting them and encoding it again gives.

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "query/exec/write/write_context.h"
#include "query/exec/write/write_values.h"
#include "query/plan/logical_plan.h"
#include "storage/session/writer_session.h"

namespace velk::writer {

// Every item sets a property of `variable` that no unique or NOT NULL
// declaration, constraint or vector index names, and no item reads
// `variable`: no check can fail and no unique key changes.
bool set_items_splice(std::span<const plan::SetItem> items, const std::string& variable, const Manifest& manifest);

// The items' values for the row binding `alias` to `element` alone, sorted
// by name (of one name, the last item's), counted in `ctx` as set
// properties.
using PropertyEdits = std::vector<std::pair<std::string, Value>>;
ExecResult<void> eval_set_items(std::span<const plan::SetItem> items, const std::string& alias,
                                const RuntimeValue& element, const Params& params, PropertyEdits& edits,
                                WriteContext& ctx);

}  // namespace velk::writer
