#pragma once

// The physical Search-LSM compactions of one pass: every planned BasePrefix
// rebuild (one merge of all Nodes tables feeding every rebuilt index) and
// every planned DeltaRun merge, each output checked against the captured
// manifest with its segments replaced, and its artifact uploaded. Nothing
// is published; the install rebases the outputs onto the manifest current
// then.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/schema.h"
#include "storage/lsm/compaction_types.h"
#include "storage/manifest/manifest.h"
#include "storage/search_lsm/compaction_install.h"
#include "storage/search_lsm/compaction_plan.h"
#include "storage/storage_error.h"

namespace velk {

// One Nodes table of the captured manifest as the base rebuild reads it:
// the declared label of its scope (a label named by the scope without
// properties when the schema lacks it), and where it sorts.
struct BaseRebuildInput {
  LabelDef label;
  std::string scope;
  SstKey min_key{};
  uint64_t size_bytes = 0;
  const SstDescriptor* table = nullptr;
};

// Every Nodes table of `basis` in manifest order, and their total size.
// Overflowing 64 bits is an Invariant error.
struct BaseRebuildInputs {
  std::vector<BaseRebuildInput> entries;
  uint64_t total_bytes = 0;
};
StorageResult<BaseRebuildInputs> base_rebuild_inputs(const Manifest& basis);

// Positions of `entries` by min_key as a big-endian number, ties in
// manifest order: the order the base rebuild takes its inputs in.
std::vector<size_t> base_rebuild_order(const std::vector<BaseRebuildInput>& entries);

// Checks one finished output against `basis` (its own rules, its rebase,
// the manifest with its segments replaced) and uploads its artifact; the
// artifact's local file is closed afterwards. An output that proves its
// selection empty has neither descriptor nor file and uploads nothing.
StorageResult<void> finish_search_output(const CompactionContext& ctx, const Manifest& basis,
                                         PreparedSearchLsmOutput& output);

}  // namespace velk
