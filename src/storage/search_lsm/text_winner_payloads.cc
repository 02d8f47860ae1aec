#include "storage/search_lsm/text_winner_payloads.h"

#include <fmt/format.h>

#include "storage/search_lsm/delta_run_checks.h"

namespace velk {

namespace {

constexpr std::string_view kSnapshotPath = "<captured-nodes-snapshot>";

StorageError membership_fault(const NodeId& id) {
  return StorageError::corrupted(
      kSnapshotPath, fmt::format("text membership for NodeId {} disagrees with its source winner", node_id_byte_list(id)));
}

}  // namespace

StorageResult<std::optional<text_v4::TextV4Image>> captured_text_membership(
    const TextIndexDescriptor& descriptor, std::span<const std::string> filter_properties,
    const search_delta::SearchVersionRecord& winner, const std::optional<StoredNode>& node,
    std::uint64_t& live_tokens) {
  std::optional<text_v4::TextV4Image> image;
  if (node) {
    image = text_v4::extract_image(descriptor.properties, filter_properties, node->has_label(descriptor.label),
                                   node->properties);
  }
  if (!winner.is_live()) {
    if (image) return std::unexpected(membership_fault(winner.node_id));
    if (winner.payload_fingerprint != search_delta::kCanonicalSuppressionFingerprint) {
      return std::unexpected(StorageError::corrupted(
          "<search-delta-version-tables>", fmt::format("text suppression for NodeId {} has a non-canonical fingerprint",
                                                       node_id_byte_list(winner.node_id))));
    }
    return image;
  }
  if (!image) return std::unexpected(membership_fault(winner.node_id));
  const auto payload = VELK_TRY(text_v4::PreparedTextV4Payload::from_image(*image));
  const std::uint64_t fp = VELK_TRY(text_v4::payload_fingerprint(payload));
  if (fp != winner.payload_fingerprint) {
    return std::unexpected(StorageError::corrupted(
        kSnapshotPath, fmt::format("text payload for NodeId {} fingerprints to 0x{:x}, source winner requires 0x{:x}",
                                   node_id_byte_list(winner.node_id), fp, winner.payload_fingerprint)));
  }
  if (__builtin_add_overflow(live_tokens, std::uint64_t{payload.tokens.size()}, &live_tokens)) {
    return std::unexpected(StorageError::invariant("text DeltaRun live token count overflows"));
  }
  return image;
}

StorageResult<std::vector<text_v4::TextV4ReconciledWinner>> text_winner_payloads(
    std::span<const search_delta::SearchVersionRecord> winners, std::span<const std::optional<StoredNode>> nodes,
    const TextIndexDescriptor& descriptor, std::span<const std::string> filter_properties,
    std::uint64_t& live_tokens) {
  const std::size_t n = std::min(winners.size(), nodes.size());
  std::vector<text_v4::TextV4ReconciledWinner> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& w = winners[i];
    auto payload = VELK_TRY(captured_text_membership(descriptor, filter_properties, w, nodes[i], live_tokens));
    out.push_back(text_v4::TextV4ReconciledWinner{w.node_id, w.lsn, w, std::move(payload)});
  }
  return out;
}

}  // namespace velk
