#pragma once

// The derived read state of a memtable rebuilt at open, taken in one pass
// over its node upserts right after the replay: the label members that
// counts and label scans read, and the equality index of every (label,
// property) pair the schema declares unique or indexed. Without it the
// first count and the first lookup by such a property after a reopen each
// walked every replayed record.

#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/label_dict.h"
#include "core/schema.h"
#include "storage/memtable/memtable.h"
#include "storage/memtable/memtable_index_state.h"
#include "storage/memtable/memtable_label_members.h"

namespace velk {

struct ReplayedDerivedState {
  std::shared_ptr<const MemtableLabelMembers> members;
  // A pair is absent when some upsert's record does not read with its
  // property: the lookup's own walk reports that.
  std::vector<std::pair<LabelProperty, std::shared_ptr<const MemtableEqualityIndex>>> indexes;
};

// Every (label, property) pair a lookup answers through the indexes.
std::vector<LabelProperty> declared_lookup_pairs(const Schema& schema);

// The state of `map` as it is now; equal to what MemtableLabelMembers::build
// and a walk of each pair's nodes would give.
ReplayedDerivedState derive_replayed_state(const MemtableMap& map, std::span<const LabelProperty> pairs,
                                           const LabelDict& dict);

}  // namespace velk
