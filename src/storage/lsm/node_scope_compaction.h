#pragma once

// Compaction of the Nodes tables of one scope (a label name, or empty).
// The scope's tables either keep their Parquet object and get a fresh node
// access bundle (locator and property pages), or are merged into one new
// table. Everything is uploaded under new names and described in the
// executor's PreparedCompaction; nothing is published here.

#include <cstdint>
#include <string>
#include <vector>

#include "core/schema.h"
#include "storage/lsm_base/compaction_types.h"
#include "storage/manifest/manifest.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/storage_error.h"

namespace velk {

// What a scope's tables are checked and merged against. A labelled scope's
// tables carry its label's properties (none for an undeclared label) and no
// composite index; the unlabelled scope's tables index every indexed
// property of the schema and carry its composite indexes.
struct ScopeDefinitions {
  LabelDef label;
  std::vector<PropertyDefRepr> properties;
  std::vector<IndexDef> indexes;
};
ScopeDefinitions scope_definitions(const Schema& schema, const std::string& scope);

// Appends to `out`'s new_ssts, removed_sst_ids, nodes_rewrites,
// legacy_index_builds and bloom_sidecars_written. `ssts` are the scope's
// descriptors in manifest order; `basis` is the captured manifest (its label
// dictionary lists, in the merged table's per-label statistics, declared
// properties no row holds; its index definitions and artifacts serve the
// legacy rebuilds). `single_scope` says the manifest's Nodes tables all
// share one scope, so a bottommost merge may drop winning tombstones; `full`
// asks for a rewrite of every table and, when that merge is authoritative,
// for the whole-corpus text and vector artifacts to be rebuilt from it. A
// failure leaves `out` unfit for install: objects uploaded so far stay in
// the store, unreferenced.
StorageResult<void> compact_nodes_scope(const CompactionContext& ctx, const std::string& scope,
                                        const std::vector<const SstDescriptor*>& ssts, const Schema& schema,
                                        const Manifest& basis, uint64_t base_bytes, uint64_t level_ratio, bool full,
                                        bool single_scope, PreparedCompaction& out);

}  // namespace velk
