#pragma once

// Re-deriving the payloads of a text DeltaRun's winners from the captured
// Nodes tables: each winner's node must still be (or, for a suppression,
// no longer be) in the index, and a live payload must fingerprint exactly
// as the source recorded it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/manifest/search_index_decl.h"
#include "storage/search/text_v4_builder.h"
#include "storage/search/version_table.h"
#include "storage/record/read_types.h"
#include "storage/storage_error.h"

namespace velk {

// The indexed image of the winner's captured node (nothing for a verified
// suppression), adding a live payload's token count to `live_tokens`.
// Corrupted at "<captured-nodes-snapshot>" when membership or fingerprint
// disagree with the winner, at "<search-delta-version-tables>" for a
// suppression without the canonical fingerprint.
StorageResult<std::optional<text_v4::TextV4Image>> captured_text_membership(
    const TextIndexDescriptor& descriptor, std::span<const std::string> filter_properties,
    const search_delta::SearchVersionRecord& winner, const std::optional<StoredNode>& node,
    std::uint64_t& live_tokens);

// The winners with their payloads, pairing winner i with node i; the walk
// ends with the shorter list. The first disagreement fails the batch.
StorageResult<std::vector<text_v4::TextV4ReconciledWinner>> text_winner_payloads(
    std::span<const search_delta::SearchVersionRecord> winners, std::span<const std::optional<StoredNode>> nodes,
    const TextIndexDescriptor& descriptor, std::span<const std::string> filter_properties,
    std::uint64_t& live_tokens);

}  // namespace velk
