#pragma once

// The base rebuild of a compaction pass: every BasePrefix plan of the pass
// gets a new base built from the captured Nodes tables themselves, not from
// its old segments. One merge of the tables by NodeId serves every plan;
// each node's newest version is handed to every index's builder. The
// tables arrive one by one over the base fetch stream, each only when the
// merge reaches its first key, and are released once read to the end.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/runtime/channel.h"
#include "storage/manifest/manifest.h"
#include "storage/search_lsm/base_prefix_inputs.h"
#include "storage/search_lsm/compaction_install.h"
#include "storage/search_lsm/compaction_plan.h"
#include "storage/store/shared_buffer.h"
#include "storage/store/store_handle.h"
#include "storage/storage_error.h"

namespace velk {

// One fetched Nodes table: its position in the input list and its whole body.
struct BaseFetchMessage {
  std::size_t input = 0;
  SharedBuffer body;
};

using BaseFetchReceiver = runtime::Receiver<BaseFetchMessage>;

// Rebuilds the base of every plan (BasePrefix selections, in plan order)
// from `inputs` (every Nodes table of `captured`, in manifest order).
// `captured` supplies the index declarations, the node schema and the label
// dictionary. The caller sends the bodies over `stream` in
// order_base_prefix_inputs order; the receiver is closed when the call
// returns, whatever the outcome. `start` and `input_bytes` (the sum of the
// inputs' sizes) go into the outputs' statistics. Runs on the calling
// thread and blocks on the stream: call it on the blocking pool.
//
// Returns one output per plan, in plan order: a base object in a local file
// for the caller to upload, or, when the index holds no node, a non-zero
// proof of its empty winner stream. Nothing survives an error.
// With `store`, the plans' old text segments are read for block frames
// the new bases may copy (see open_search_index_collector); with
// `from_delta` too, the one text plan may take its base from its one delta
// (base_from_delta.h). When a winner disproves that, the call fails and sets
// `*from_delta_disproved`: the caller runs it again without `from_delta`.
// Errors: Invariant "Search-LSM compaction has no build memory share",
// "Search-LSM base fetch stream ended before all planned Nodes SSTs
// arrived", "Search-LSM base fetch delivery disagrees with activation
// order", "manifest references an empty Nodes SST during Search-LSM
// compaction"; Corrupted at "<search-lsm-compaction-input>" "Nodes SST first
// key disagrees with manifest min_key"; those of the memory share, the
// collectors, the table cursors and the builders.
StorageResult<std::vector<PreparedSearchLsmOutput>> execute_search_base_compaction(
    std::vector<PhysicalSearchLsmPlan> plans, std::vector<PlannedNodesSst> inputs, const Manifest& captured,
    BaseFetchReceiver stream, std::chrono::steady_clock::time_point start, std::uint64_t input_bytes,
    const StoreHandle* store = nullptr, bool from_delta = false, bool* from_delta_disproved = nullptr);

}  // namespace velk
