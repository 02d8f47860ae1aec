#pragma once

// The vault load: parsed notes become note, placeholder and tag nodes with
// link, embed, tag and tag-hierarchy edges, staged in the writer session
// and committed every `commit_every` staged writes. Ids derive from names,
// so loading the same vault again rewrites the same nodes and edges.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "load/load_error.h"
#include "load/note.h"
#include "storage/session/writer_session.h"

namespace velk::vault {

// Levels of a tag's hierarchy that get nodes and SUBTAG_OF edges: a deeper
// tag is kept with its note's TAGGED edge, and its parent is its ancestor
// of kMaxTagDepth - 1 levels. 64 exceeds any hand-made hierarchy by far
// and keeps the hierarchy's cost linear in the tag's length.
inline constexpr size_t kMaxTagDepth = 64;

struct VaultLoadOptions {
  std::string label = "Note";
  std::string edge_type = "LINKS_TO";
  uint64_t commit_every = 1000;
  bool prune = false;
  bool placeholders = false;
};

struct VaultLoadReport {
  uint64_t notes_loaded = 0;
  uint64_t links_resolved = 0;
  uint64_t links_dangling = 0;
  uint64_t embeds_resolved = 0;
  uint64_t embeds_dangling = 0;
  uint64_t name_collisions = 0;
  uint64_t aliases_registered = 0;
  uint64_t notes_pruned = 0;
  uint64_t links_pruned = 0;
  uint64_t embeds_pruned = 0;
  uint64_t tags_loaded = 0;
  uint64_t tag_links = 0;
  uint64_t tags_pruned = 0;
  uint64_t tag_links_pruned = 0;
  uint64_t subtag_edges = 0;
  uint64_t subtag_edges_pruned = 0;
  uint64_t placeholders_created = 0;
  uint64_t commit_batches = 0;

  bool operator==(const VaultLoadReport&) const = default;
};

using IdPair = std::pair<NodeId, NodeId>;

// Stages everything and commits at `commit_every` boundaries; makes no
// final commit. The first failure ends the load; nothing is rolled back.
load::LoadResult<VaultLoadReport> load(const std::vector<note::ParsedNote>& notes, WriterSession& session,
                                       const VaultLoadOptions& options);

// Commits when `commit_every` is not 0 and `pending` has reached it.
load::LoadResult<void> commit_batch(WriterSession& session, const VaultLoadOptions& options, uint64_t& pending,
                                    VaultLoadReport& report);

// Drops every pair equal to an earlier one, keeping first occurrences.
void dedup_pairs(std::vector<IdPair>& pairs);

// BLAKE3-256 of 0x00 "tag" 0x00 and the tag text, first 16 bytes.
NodeId tag_id(std::string_view tag);

// walk + sort by path + parse: the notes of a vault in load order. A walk
// failure becomes "walking vault at {root}".
load::LoadResult<std::vector<note::ParsedNote>> read_vault(const std::string& root);

}  // namespace velk::vault
