#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/byte_codec.h"
#include "storage/manifest/search_index_decl.h"
#include "storage/search/native_filter.h"
#include "storage/storage_error.h"

namespace velk {

// What a vector index sees of one node: its indexed vector and its values of
// the index's native-filter properties.
struct VectorPayload {
  std::vector<float> vector;
  native_filter::FilterMap filters;
};

// What a vector index sees of a node's properties, or nothing when the node
// is not labelled for the index, lacks a float or int8 vector of the index's
// dimension, has a non-finite component, or (under cosine) is all zeros. An
// int8 vector counts as its codes times its scale. `filter_properties` are
// the index's native-filter properties.
std::optional<VectorPayload> extract_indexable_vector(const VectorIndexDescriptor& descriptor,
                                                      std::span<const std::string> filter_properties, bool labelled,
                                                      const PropertyMap& properties);

namespace vector_v6 {

// Appends the components as little-endian IEEE-754 bit patterns, unchanged.
void write_components(byte_codec::ByteWriter& w, std::span<const float> components);

// The 64-bit digest stored in version records and page rows. Components are
// hashed by bit pattern, so -0.0 and 0.0 differ. Flush, merges and rebuilds
// must all reproduce it bit for bit.
StorageResult<uint64_t> payload_fingerprint(const VectorPayload& payload);

// The check every builder applies before it accepts a payload. `advertised`
// is sorted; with none advertised any filter fails.
StorageResult<void> check_payload(const VectorPayload& payload, uint32_t dimension,
                                  std::span<const std::string> advertised);

}  // namespace vector_v6
}  // namespace velk
