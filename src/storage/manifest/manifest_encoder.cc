#include "storage/manifest/manifest_encoder.h"

#include <algorithm>

namespace velk {

namespace {

// Every field, so a field added to the descriptor can never reuse stale
// bytes; seq comes first and settles most mismatches.
bool same_segment(const WalSegmentDescriptor& a, const WalSegmentDescriptor& b) { return a == b; }

}  // namespace

Result<std::string, json::JsonError> ManifestEncoder::encode(const Manifest& m) {
  const auto& segments = m.wal_segments;
  const std::size_t limit = std::min(segments.size(), segments_.size());
  std::size_t keep = 0;
  while (keep < limit && same_segment(segments[keep], segments_[keep])) ++keep;

  segments_.resize(keep);
  ends_.resize(keep);
  encoded_.resize(keep == 0 ? 0 : ends_.back());
  for (std::size_t i = keep; i < segments.size(); ++i) {
    if (i) encoded_.push_back(',');
    segments[i].to_json(encoded_);
    ends_.push_back(encoded_.size());
    segments_.push_back(segments[i]);
  }
  reused_last_ = keep;
  const std::string_view encoded(encoded_);
  return manifest_json::write_manifest(m, &encoded);
}

}  // namespace velk
