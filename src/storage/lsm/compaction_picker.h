#pragma once

// Which whole levels of one table group a compaction merges, and into which
// level. A group is the Nodes tables of one scope, or the forward or the
// inverse edge tables of one edge type. Pure computation over descriptors:
// nothing is read or locked.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/schema.h"
#include "storage/lsm_base/compaction_types.h"
#include "storage/manifest/sst_descriptor.h"

namespace velk {

// target(level) = base * ratio^(level - 1) for level >= 1, saturating at
// the largest u64 instead of wrapping.
uint64_t compaction_level_target(uint32_t level, uint64_t base, uint64_t ratio);

// The leveled pick over one group's descriptors (manifest order): every
// level-0 table, then whole levels 1, 2, ... until the running total fits
// the level's target (that level receives the output) or the deepest level
// is reached (the output goes one level below it). Fewer than two inputs:
// no pick. The inputs point into `ssts`' descriptors.
std::optional<CompactionPick> pick_compaction_level(const std::vector<const SstDescriptor*>& ssts, uint64_t base,
                                                    uint64_t ratio);

// The level pick for a Nodes group, else a rewrite of the whole group in
// place at its deepest level (at least 1) when `full` is asked or some table
// is not in the current layout or lacks the sidecars the schema requires.
// `props` are the property definitions that apply to the group; `indexes`
// the schema's composite index definitions (empty for a labelled scope).
std::optional<CompactionPick> select_compaction_inputs(const std::vector<const SstDescriptor*>& ssts, uint64_t base,
                                                       uint64_t ratio, const std::vector<PropertyDefRepr>& props,
                                                       const std::vector<IndexDef>& indexes, bool full);

// A Nodes table with a ".nloc2" locator whose property pages belong to it
// (same id and parent), cover all its rows, are format 1 and at least 272
// bytes long.
bool nodes_sst_form_current(const SstDescriptor& sst);

// True when the table has a legacy-only unique or equality sidecar, lacks a
// complete equality index for an indexed Bool or string property, or lacks
// a complete composite index for one of `indexes`.
bool sidecars_need_rewrite(const SstDescriptor& sst, const std::vector<PropertyDefRepr>& props,
                           const std::vector<IndexDef>& indexes);

}  // namespace velk
