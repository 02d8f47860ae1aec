#pragma once

// The full-text search the BM25 and hybrid procedures call: the index's
// search LSM first, else its legacy whole-corpus object. It declines (no
// answer) whenever unflushed writes could make the stored answer wrong, so
// that the caller scores the live documents, memtable included.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "storage/search/workspace_pool.h"
#include "storage/search_lsm/search_index_helpers.h"
#include "storage/text/query_terms.h"

namespace velk {
class Snapshot;
namespace runtime {
struct QueryContext;
}
}  // namespace velk

namespace velk::text_v3 {

struct TextV3Reader;

// Whether one of `hidden` is a document of the object: one binary search
// per node inside the object's id bounds, all advancing together, so each
// round costs one batched read of 16-byte ids (about log2(documents)
// rounds); nodes outside the bounds cost nothing.
StorageResult<bool> document_membership_probe(const TextV3Reader& reader, std::vector<NodeId> hidden);

// The ids of the memtable's node changes, or none when one of them is a
// live node of `label`: a document no index object holds yet.
StorageResult<std::optional<std::vector<NodeId>>> memtable_changes_outside_label(const Snapshot& snapshot,
                                                                                std::string_view label);

struct SearchOptions {
  // The process-wide pool when null.
  const search::SearchWorkspacePool* pool = nullptr;
  const runtime::QueryContext* ctx = nullptr;
};

// Hits best first (score descending, ties by NodeId), at most `limit` when
// given; nothing when the index cannot answer exactly.
StorageResult<std::optional<std::vector<search_lsm::ScoredNode>>> search(std::optional<uint64_t> limit,
                                                                         const Snapshot& snapshot,
                                                                         std::string_view index_name,
                                                                         std::string_view label,
                                                                         const text::TextQueryTerms& query,
                                                                         const SearchOptions& options = {});

}  // namespace velk::text_v3
