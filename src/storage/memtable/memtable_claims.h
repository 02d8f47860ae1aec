#pragma once

// How one node version appears in the memtable's derived state: its label
// names and the equality keys of its tracked (label, property) pairs.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "storage/memtable/memtable.h"
#include "storage/storage_error.h"
#include "storage/record/value.h"

namespace velk {

// The text under which equality lookups find a value; none for values
// without one (null, NaN, vectors, lists, maps). Within I64, Date and
// DateTime the byte order of keys is the numeric order.
std::optional<std::string> property_equality_key(const Value& value);

struct MemtableClaims {
  std::set<std::string, std::less<>> labels;
  // Per tracked pair whose label the node carries and whose property it
  // has with a keyed value.
  std::map<LabelProperty, std::string> keys;
};

// The claims of one memtable version of node `id`; an absent entry or a
// tombstone claims nothing. Fails when the payload does not decode or names
// a label id outside `label_names`.
StorageResult<MemtableClaims> memtable_claimant_delta(const MemtableEntry* entry, const NodeId& id,
                                                      const std::vector<std::string>& label_names,
                                                      const std::set<LabelProperty>& tracked);

}  // namespace velk
