#pragma once

// DeltaRun merges in tests over real flushes: the plan of the newest
// deltas, and a prepared output installed as the compaction executor would.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "storage/lsm/prepared_compaction_checks.h"
#include "storage/manifest_store/resolved_manifest.h"
#include "storage/search/spool_io.h"
#include "storage/search_lsm/compaction_install.h"
#include "storage/search_lsm/compaction_plan.h"
#include "storage/search_lsm/state_validation.h"
#include "storage/store/memory_store.h"
#include "storage/store/paths.h"

namespace velk::delta_run_test {

// The whole spool file.
inline std::string file_bytes(int fd) {
  std::string out(search::file_length(fd).value_or(0), '\0');
  EXPECT_TRUE(search::pread_exact(fd, 0, {reinterpret_cast<uint8_t*>(out.data()), out.size()}));
  return out;
}

// The planner's DeltaRun over the newest `n` deltas of the manifest's one
// search index.
inline PhysicalSearchLsmPlan newest_delta_run(const Manifest& manifest, uint64_t n) {
  SearchLsmPolicy policy;
  policy.compact_segments = n;
  auto plans = plan_search_lsm_compaction(manifest, policy);
  EXPECT_TRUE(plans) << plans.error().to_string();
  EXPECT_EQ(plans->size(), 1u);
  EXPECT_EQ(plans->at(0).selection, SearchLsmSelection::DeltaRun);
  return plans->at(0);
}

// `current` with `out` installed: the state of its one index rebased with a
// fresh barrier, the merged object uploaded to `memory`, the sources' and
// the old barrier's descriptors replaced. Null when a step fails.
inline std::shared_ptr<ResolvedManifest> install_delta_run(InMemoryStore& memory, const StoreHandle& handle,
                                                           Manifest m, const PreparedSearchLsmOutput& out) {
  auto rebased = rebase_physical_search_compaction(m, out, m.search_lsm.at(0));
  EXPECT_TRUE(rebased) << rebased.error().to_string();
  if (!rebased) return nullptr;
  auto barrier = rebase_compat_barrier(handle, *rebased);
  EXPECT_TRUE(barrier && *barrier);
  if (!barrier || !*barrier) return nullptr;
  EXPECT_TRUE(memory.put((*barrier)->path, Bytes(std::string((*barrier)->bytes.begin(), (*barrier)->bytes.end()))));
  EXPECT_TRUE(memory.put(paths::join(handle, {std::string_view(out.descriptor.path)}),
                         Bytes(file_bytes(out.object_file->fd()))));
  std::erase_if(m.ssts, [&](const SstDescriptor& d) {
    return d.id == (*barrier)->previous_barrier_id ||
           std::any_of(out.plan.selected_descriptors.begin(), out.plan.selected_descriptors.end(),
                       [&](const SstDescriptor& x) { return x.id == d.id; });
  });
  m.ssts.push_back(out.descriptor);
  m.ssts.push_back((*barrier)->descriptor);
  m.search_lsm[0] = (*barrier)->state;
  auto valid = validate_search_lsm_states(m);
  EXPECT_TRUE(valid) << valid.error().to_string();
  auto resolved = std::make_shared<ResolvedManifest>();
  resolved->manifest = std::move(m);
  resolved->sst_index = std::make_shared<SstIndex>(SstIndex::build(resolved->manifest));
  return resolved;
}

}  // namespace velk::delta_run_test
