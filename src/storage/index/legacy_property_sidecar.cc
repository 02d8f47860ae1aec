#include "storage/index/legacy_property_sidecar.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/byte_codec.h"
#include "core/text.h"

namespace velk {

namespace {

using byte_codec::ByteReader;

std::string codec_text(const byte_codec::CodecError& e) { return e.message(); }

// The entry count and, per entry, the key; `read_value` reads what follows
// the key.
template <class Map, class ReadValue>
Result<Map, std::string> decode_entries(std::span<const uint8_t> bytes, ReadValue&& read_value) {
  ByteReader r(bytes);
  auto count = r.u64();
  if (!count) return std::unexpected(codec_text(count.error()));
  Map out;
  for (uint64_t i = 0; i < *count; ++i) {
    auto len = r.u64();
    if (!len) return std::unexpected(fmt::format("entry {}: {}", i, codec_text(len.error())));
    if (*len > r.remaining()) {
      return std::unexpected(fmt::format("entry {}: key of {} bytes, {} remain", i, *len, r.remaining()));
    }
    auto raw = r.raw(static_cast<size_t>(*len));
    if (!raw) return std::unexpected(fmt::format("entry {}: {}", i, codec_text(raw.error())));
    std::string key(reinterpret_cast<const char*>(raw->data()), raw->size());
    if (auto bad = utf8_error_text(key)) return std::unexpected(fmt::format("entry {}: key utf8: {}", i, *bad));
    auto value = read_value(r, i);
    if (!value) return std::unexpected(std::move(value).error());
    out.insert_or_assign(std::move(key), std::move(*value));
  }
  return out;
}

Result<NodeId, std::string> read_id(ByteReader& r, uint64_t entry) {
  auto raw = r.fixed<16>();
  if (!raw) return std::unexpected(fmt::format("entry {}: node id: {}", entry, codec_text(raw.error())));
  return NodeId::from_bytes(std::span<const uint8_t, 16>(raw->data(), 16));
}

}  // namespace

Result<EqualityKeyMap, std::string> decode_legacy_equality_sidecar(std::span<const uint8_t> bytes) {
  return decode_entries<EqualityKeyMap>(bytes, [](ByteReader& r, uint64_t entry) -> Result<std::vector<NodeId>, std::string> {
    auto n = r.u64();
    if (!n) return std::unexpected(fmt::format("entry {}: node count: {}", entry, codec_text(n.error())));
    if (*n > r.remaining() / 16) {
      return std::unexpected(fmt::format("entry {}: {} node ids declared, {} bytes remain", entry, *n, r.remaining()));
    }
    std::vector<NodeId> ids;
    ids.reserve(static_cast<size_t>(std::min<uint64_t>(*n, kLegacyPostingReserveIds)));
    for (uint64_t k = 0; k < *n; ++k) ids.push_back(VELK_TRY(read_id(r, entry)));
    return ids;
  });
}

Result<UniqueKeyMap, std::string> decode_legacy_unique_sidecar(std::span<const uint8_t> bytes) {
  return decode_entries<UniqueKeyMap>(bytes, [](ByteReader& r, uint64_t entry) { return read_id(r, entry); });
}

}  // namespace velk
