#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/checksum.h"
#include "core/node_id.h"
#include "storage/search/native_filter.h"
#include "storage/storage_error.h"

namespace velk {
class PropertyMap;
}

namespace velk::text_v4 {

using native_filter::FilterMap;

// The indexed view of one node: its text properties joined by one space, and
// its advertised native-filter values.
struct TextV4Image {
  std::string text;
  FilterMap filters;
};

struct PreparedTextV4Payload {
  std::vector<std::string> tokens;
  FilterMap filters;
  // The tokens' hashes under `hash_seed`, made where the payload is
  // prepared (often another thread) so that the builder's one thread need
  // not; empty when not made. A builder uses them only under its own seed.
  std::vector<uint64_t> token_hashes;
  uint64_t hash_seed = 0;

  void hash_tokens(uint64_t seed);

  static StorageResult<PreparedTextV4Payload> from_image(const TextV4Image& image);
  // Filter values compare by bit pattern, as the fingerprint sees them.
  bool operator==(const PreparedTextV4Payload& o) const;
};

// Nothing when the node is not in the index or holds none of its text
// properties as a string.
std::optional<TextV4Image> extract_image(std::span<const std::string> text_properties,
                                         std::span<const std::string> filter_properties, bool in_index,
                                         const PropertyMap& properties);

// Every filter property must be one of `advertised` (sorted).
StorageResult<void> check_payload(std::span<const std::string> advertised, const PreparedTextV4Payload* payload);

// The digest every version and document record of the payload carries.
StorageResult<uint64_t> payload_fingerprint(const PreparedTextV4Payload& payload);

// Feeds one classified mutation to a flush's digest: the node, the LSN and
// the before and after fingerprints (a 0 byte when absent, else 1 and the value).
void mutation_digest_update(checksum::Xxh3Hasher& digest, const NodeId& node_id, uint64_t lsn,
                            std::optional<uint64_t> before, std::optional<uint64_t> after);

}  // namespace velk::text_v4
