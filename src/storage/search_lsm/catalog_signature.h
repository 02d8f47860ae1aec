#pragma once

// Identities that bind a search LSM to its index declaration and schema:
// catalog signatures, the descriptor JSON texts that whole-index build
// records may carry instead, the native filter properties of a label and
// the identity of a legacy artifact adopted as a base segment. All are pure
// functions of manifest records.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/schema.h"
#include "storage/manifest/manifest.h"

namespace velk {

using SchemaLabelMap = decltype(Schema::labels);

// The signature a state of (kind, name) must carry; none when no
// descriptor, or more than one, of that kind has exactly that name.
std::optional<std::string> search_lsm_catalog_signature(const Manifest& manifest, SearchLsmKind kind,
                                                        std::string_view name);

// "search-lsm-v1:" and 64 hex digits of the descriptor and the label's
// native filter schema.
std::string vector_catalog_signature(const SchemaLabelMap& labels, const VectorIndexDescriptor& d);

// The signature of a whole-index text build record: the descriptor alone,
// without the filter schema that the search LSM signature adds.
std::string text_catalog_signature(const TextIndexDescriptor& d);

// Readable identities a build record may carry instead of a signature.
std::string vector_catalog_descriptor_json(const SchemaLabelMap& labels, const VectorIndexDescriptor& d);
std::string text_catalog_descriptor_json(const TextIndexDescriptor& d);

// The indexed, non-unique Bool / Utf8 / LargeUtf8 properties of `label`,
// ascending byte-wise without duplicates; empty for an unknown label.
std::vector<std::string> native_filter_properties(const SchemaLabelMap& labels, std::string_view label);

// The identity (never 0) of `sst` adopted as a base segment of `format`
// advertising `filter_properties` in the given order.
std::uint64_t legacy_base_segment_id(const SstDescriptor& sst, SearchSegmentFormat format,
                                     std::span<const std::string> filter_properties);

}  // namespace velk
