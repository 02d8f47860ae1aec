#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/search/text_v3_format.h"
#include "storage/store/range_source.h"

// Opening text v3 objects: by ranges (header and trailer, then the footer;
// blocks are fetched later, per query) or whole, decoding every block.
namespace velk::text_v3 {

// An object opened by ranges; immutable and shared by the queries using it.
struct TextV3Reader {
  std::shared_ptr<RangeSource> source;
  uint64_t object_size = 0;
  Footer footer;
  uint64_t footer_offset = 0;
};

// One posting of a whole-decoded term; the document length lies in the
// document-length list.
struct DecodedPosting {
  uint32_t ordinal = 0;
  uint32_t term_frequency = 0;
  std::vector<uint32_t> positions;
  bool operator==(const DecodedPosting&) const = default;
};

// A whole object in memory, indexed by ordinal.
struct DecodedTextV3 {
  Footer footer;
  std::vector<NodeId> node_ids;
  std::vector<uint32_t> document_lengths;
  std::map<std::string, std::vector<DecodedPosting>, std::less<>> terms;
};

// Two range requests: the header and trailer together, then the footer.
StorageResult<std::shared_ptr<const TextV3Reader>> open_ranged(std::shared_ptr<RangeSource> source,
                                                              uint64_t object_size);

// The complete bytes of an object whose magic the caller has compared.
StorageResult<DecodedTextV3> decode_whole(std::string_view object);

}  // namespace velk::text_v3
