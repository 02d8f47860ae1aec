#include "storage/search_lsm/delta_run_checks.h"

#include <fmt/format.h>

namespace velk {

namespace {

StorageError invariant(std::string_view m) { return StorageError::invariant(m); }

const std::int64_t* delta_value(const SearchStatCount& c) {
  const auto* d = std::get_if<SearchStatCount::Delta>(&c.value);
  return d ? &d->value : nullptr;
}

}  // namespace

StorageResult<SearchSegmentStats> sum_delta_run_statistics(const PhysicalSearchLsmPlan& plan) {
  const auto& segments = plan.state.segments;
  const size_t first = std::min<std::uint64_t>(plan.start_segment, segments.size());
  if (plan.state.kind == SearchLsmKind::Text) {
    std::int64_t docs = 0;
    std::int64_t len = 0;
    std::uint64_t violations = 0;
    for (size_t i = first; i < segments.size(); ++i) {
      const auto* t = std::get_if<SearchSegmentStats::Text>(&segments[i].stats.value);
      const std::int64_t* d = t ? delta_value(t->doc_count) : nullptr;
      const std::int64_t* l = t ? delta_value(t->total_len) : nullptr;
      if (!d || !l) return std::unexpected(invariant("DeltaRun selected non-delta text statistics"));
      if (__builtin_add_overflow(docs, *d, &docs)) {
        return std::unexpected(invariant("DeltaRun text doc statistics overflow"));
      }
      if (__builtin_add_overflow(len, *l, &len)) {
        return std::unexpected(invariant("DeltaRun text length statistics overflow"));
      }
      if (__builtin_add_overflow(violations, t->term_df_violation_count, &violations)) {
        return std::unexpected(invariant("DeltaRun text violations overflow"));
      }
    }
    return SearchSegmentStats{
        SearchSegmentStats::Text{{SearchStatCount::Delta{docs}}, {SearchStatCount::Delta{len}}, violations}};
  }
  std::int64_t live = 0;
  for (size_t i = first; i < segments.size(); ++i) {
    const auto* v = std::get_if<SearchSegmentStats::Vector>(&segments[i].stats.value);
    const std::int64_t* d = v ? delta_value(v->live_count) : nullptr;
    if (!d) return std::unexpected(invariant("DeltaRun selected non-delta vector statistics"));
    if (__builtin_add_overflow(live, *d, &live)) return std::unexpected(invariant("DeltaRun vector statistics overflow"));
  }
  return SearchSegmentStats{SearchSegmentStats::Vector{{SearchStatCount::Delta{live}}}};
}

std::string node_id_byte_list(const NodeId& id) {
  std::string out = "[";
  bool first = true;
  for (std::uint8_t b : id.bytes()) {
    if (!first) out += ", ";
    first = false;
    fmt::format_to(std::back_inserter(out), "{:02x}", b);
  }
  out += ']';
  return out;
}

StorageResult<std::optional<VectorPayload>> captured_vector_membership(const VectorIndexDescriptor& descriptor,
                                                                      const search_delta::SearchVersionRecord& winner,
                                                                      std::span<const std::string> filter_properties,
                                                                      CapturedNodeView node) {
  // The same derivation as the flush's, so an all-zero cosine vector is not
  // indexed here either.
  std::optional<VectorPayload> membership;
  if (node.properties) {
    membership = extract_indexable_vector(descriptor, filter_properties, node.labelled, *node.properties);
  }
  const std::string id = node_id_byte_list(winner.node_id);
  if (!winner.is_live() && !membership) {
    if (winner.payload_fingerprint == search_delta::kCanonicalSuppressionFingerprint) return std::optional<VectorPayload>();
    return std::unexpected(StorageError::corrupted(
        "<search-delta-version-tables>", fmt::format("suppression for NodeId {} has a non-canonical fingerprint", id)));
  }
  if (winner.is_live() && membership) {
    const std::uint64_t fp = VELK_TRY(vector_v6::payload_fingerprint(*membership));
    if (fp == winner.payload_fingerprint) return membership;
    return std::unexpected(StorageError::corrupted(
        "<captured-nodes-snapshot>", fmt::format("vector payload for NodeId {} fingerprints to 0x{:x}, source winner "
                                                 "requires 0x{:x}",
                                                 id, fp, winner.payload_fingerprint)));
  }
  return std::unexpected(StorageError::corrupted(
      "<captured-nodes-snapshot>", fmt::format("vector membership for NodeId {} disagrees with its source winner", id)));
}

std::uint64_t elapsed_millis(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now) {
  if (now <= start) return 0;
  using namespace std::chrono;
  const auto d = now - start;
  const auto secs = duration_cast<seconds>(d);
  const std::uint64_t nanos = static_cast<std::uint64_t>(duration_cast<nanoseconds>(d - secs).count());
  std::uint64_t ms = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(secs.count()), std::uint64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, nanos / 1000000, &ms)) {
    return UINT64_MAX;
  }
  return ms;
}

std::uint64_t elapsed_millis(std::chrono::steady_clock::time_point start) {
  return elapsed_millis(start, std::chrono::steady_clock::now());
}

}  // namespace velk
