#pragma once

// Decoding of the map-form (legacy) property sidecars of unique and equality
// indexes: u64 entry count, then per entry u64 key length, the key (UTF-8),
// and either one 16-byte node id (unique) or u64 id count and the ids
// (equality). A repeated key keeps its last entry; bytes after the last entry
// are ignored. Every declared length is checked against the bytes left
// before anything is allocated for it.

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "core/result.h"

namespace velk {

// Key text -> the posting of an equality index, ids as stored.
using EqualityKeyMap = std::map<std::string, std::vector<NodeId>, std::less<>>;
// Key text -> the one node of a unique index.
using UniqueKeyMap = std::map<std::string, NodeId, std::less<>>;

// Ids reserved at once while a posting is read, whatever it declares.
inline constexpr uint64_t kLegacyPostingReserveIds = 65536;

// The error is the decoder's own text.
Result<EqualityKeyMap, std::string> decode_legacy_equality_sidecar(std::span<const uint8_t> bytes);
Result<UniqueKeyMap, std::string> decode_legacy_unique_sidecar(std::span<const uint8_t> bytes);

}  // namespace velk
