#pragma once

// Whether a compaction pass over a captured manifest has anything to do,
// decided from the manifest alone (no object is read), so that a pass over
// a compacted namespace costs no more than this check.

#include <cstdint>

#include "storage/manifest/manifest.h"

namespace velk {

// True when some search index can adopt its current whole-corpus artifact,
// the search index policy plans a compaction (or planning fails, so that
// the pass reports it), or some table group yields a pick: edge groups by
// their levels, Nodes groups also by their form and, with a single Nodes
// scope, by a due search index rebuild. An unreadable policy counts as the
// defaults here.
bool compaction_due(const Manifest& m, uint64_t base_bytes, uint64_t level_ratio);

}  // namespace velk
