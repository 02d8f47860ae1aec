#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_error.h"
#include "core/result.h"
#include "storage/manifest/manifest.h"

namespace velk {

// Encodes the successive manifests of one writer to exactly the bytes
// Manifest::to_json writes. Every commit's successor lists the segments of
// the version before it and one more, so the encoded segment list of the
// last document is kept and only segments it does not hold are formatted:
// a long list since the last flush costs a comparison and a copy per
// commit, not a formatting pass.
class ManifestEncoder {
 public:
  Result<std::string, json::JsonError> encode(const Manifest& m);

  // Segments whose encoding the last call could take from the one before.
  std::size_t reused_last() const { return reused_last_; }

 private:
  std::vector<WalSegmentDescriptor> segments_;
  // The encoded elements of segments_, joined by commas; ends_[i] is the
  // length of the first i + 1 of them.
  std::string encoded_;
  std::vector<std::size_t> ends_;
  std::size_t reused_last_ = 0;
};

namespace manifest_json {

// The manifest document with its "wal_segments" elements given already
// encoded (joined by commas, no brackets); the one writer of the document's
// layout, shared by Manifest::to_json.
Result<std::string, json::JsonError> write_manifest(const Manifest& m, const std::string_view* encoded_wal_segments);

}  // namespace manifest_json

}  // namespace velk
