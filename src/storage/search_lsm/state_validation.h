#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"
#include "storage/manifest/manifest.h"
#include "storage/storage_error.h"

namespace velk {

// A search LSM state that breaks one of the numbered invariant groups:
// 1 catalog, 2 one state per index, 3 barrier, 4 segment descriptors,
// 5 segment order and frontier, 6 Nodes SST coverage, 7 event ownership,
// 8 statistics, 10 equal-LSN conflicts.
struct SearchLsmInvariantError {
  std::string index_name;
  std::string message;
  std::uint8_t invariant = 0;

  // "search LSM invariant {} failed for '{}': {}"
  std::string to_string() const;
  bool operator==(const SearchLsmInvariantError&) const = default;
};

using SearchLsmValidation = Result<void, SearchLsmInvariantError>;

// Checks every search LSM state of `manifest` against itself, the index
// declarations, the schema and the manifest's SSTs; the first broken rule
// is returned. Building states are held only to the catalog, segment and
// barrier rules.
SearchLsmValidation validate_search_lsm_states(const Manifest& manifest);

// The validation result as the Nodes rewrite reports it: an invariant error
// "cannot prepare a Nodes rewrite from invalid Search-LSM state: {}".
StorageResult<void> invalid_state_for_nodes_rewrite_error(const SearchLsmValidation& result);

// Display names used in the messages.
const char* search_lsm_kind_display(SearchLsmKind k);
const char* search_segment_role_display(SearchSegmentRole r);
const char* search_segment_format_display(SearchSegmentFormat f);

}  // namespace velk
