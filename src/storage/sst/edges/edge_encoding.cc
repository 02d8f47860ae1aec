#include "storage/sst/edges/edge_encoding.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "core/byte_codec.h"
#include "core/env_version.h"
#include "core/text.h"
#include "storage/store/spooled_object.h"

namespace velk {

namespace {

using byte_codec::load_u32_le;
using byte_codec::load_u64_le;

const uint8_t* u8p(std::string_view s, size_t at = 0) { return reinterpret_cast<const uint8_t*>(s.data()) + at; }

std::unexpected<StorageError> inv(std::string m) { return std::unexpected(StorageError::invariant(m)); }
std::unexpected<StorageError> bad(std::string m) { return std::unexpected(edge_corrupted(std::move(m))); }

uint64_t top_of(const uint8_t* id) { return load_u64_le(id); }

void put_top(uint8_t* out, uint64_t top) {
  if constexpr (std::endian::native == std::endian::big) top = std::byteswap(top);
  std::memcpy(out, &top, 8);
}

}  // namespace

namespace varint {

StorageResult<Decoded> read_u64(std::string_view bytes, size_t position) {
  uint64_t value = 0;
  for (size_t i = 0; i < 10; ++i) {
    if (position + i >= bytes.size()) return inv("varint truncated: read past end of buffer");
    const uint8_t b = static_cast<uint8_t>(bytes[position + i]);
    if (i == 9) {
      if ((b & 0x7F) > 1) return inv("varint overflows u64: top byte sets bits beyond bit 63");
      if (b & 0x80) return inv("varint overflows u64");
      value |= uint64_t{b & 1u} << 63;
      return Decoded{value, 10};
    }
    value |= uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) return Decoded{value, i + 1};
  }
  return inv("varint overflows u64");
}

void write_u64(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

size_t encoded_length(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) v >>= 7, ++n;
  return n;
}

}  // namespace varint

namespace key_ids {

StorageResult<std::optional<uint64_t>> search(std::string_view bytes, const EdgeKey& key) {
  if (bytes.size() % 16 != 0) return inv(fmt::format("fixed-16 sequence length {} is not divisible by 16", bytes.size()));
  uint64_t lo = 0, hi = bytes.size() / 16;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const int c = compare_keys(u8p(bytes, 16 * mid), key.data());
    if (c < 0) lo = mid + 1;
    else if (c > 0) hi = mid;
    else return std::optional<uint64_t>(mid);
  }
  return std::optional<uint64_t>();
}

}  // namespace key_ids

StorageResult<FenceIndex> FenceIndex::decode(std::string_view payload) {
  if (payload.size() < 8) return bad(fmt::format("fence index header truncated ({} bytes)", payload.size()));
  FenceIndex f;
  f.interval = load_u32_le(u8p(payload));
  const uint32_t count = load_u32_le(u8p(payload, 4));
  const uint64_t expected = 8 + 24 * uint64_t{count};
  if (payload.size() != expected) return bad(fmt::format("fence index size mismatch: expected {}, got {}", expected, payload.size()));
  f.entries.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    f.entries[i].key = key_at(payload, 8 + 24 * size_t{i});
    f.entries[i].offset = load_u64_le(u8p(payload, 8 + 24 * size_t{i} + 16));
  }
  return f;
}

std::pair<uint64_t, uint64_t> FenceIndex::locate(const EdgeKey& key, uint64_t key_count) const {
  const size_t n = entries.size();
  if (n == 0) return {0, key_count};
  const auto it = std::partition_point(entries.begin(), entries.end(), [&](const FenceEntry& e) {
    return compare_keys(e.key.data(), key.data()) <= 0;
  });
  const size_t b = static_cast<size_t>(it - entries.begin());
  if (b == 0) return {0, 0};
  const uint64_t start = entries[b - 1].offset / 16;
  const uint64_t end = b < n ? entries[b].offset / 16 : key_count;
  return {start, end};
}

StorageResult<void> FenceIndex::check_against_footer(uint64_t k, const EdgeKey& min_key) const {
  const uint64_t n = entries.size();
  if (k == 0) {
    if (n != 0) return bad("empty SST has a non-empty fence index");
    return {};
  }
  if (interval == 0 || n == 0) return bad("non-empty fence index has zero stride or no entries");
  const uint64_t want = k / interval + (k % interval != 0 ? 1 : 0);
  if (n != want) return bad(fmt::format("fence entry count {} != ceil(key_count/stride) ({})", n, want));
  if (entries[0].offset != 0) return bad(fmt::format("fence entry {} offset {} != expected {}", 0, entries[0].offset, 0));
  for (uint64_t i = 1; i < n; ++i) {
    uint64_t off;
    if (__builtin_mul_overflow(i, uint64_t{interval}, &off) || __builtin_mul_overflow(off, uint64_t{16}, &off))
      return inv("fence offset overflows u64");
    if (entries[i].offset != off) return bad(fmt::format("fence entry {} offset {} != expected {}", i, entries[i].offset, off));
    if (compare_keys(entries[i - 1].key.data(), entries[i].key.data()) >= 0) return bad("fence keys are not strictly increasing");
  }
  if (entries[0].key != min_key) return bad("first fence key disagrees with footer min_key_id");
  return {};
}

StorageResult<void> FenceIndex::check_key_window(std::string_view window, uint64_t start, uint64_t end) const {
  const uint64_t expected = (end - start) * 16;
  if (window.size() != expected || window.empty())
    return bad(fmt::format("key window length {} != expected {}", window.size(), expected));
  const uint64_t n = window.size() / 16;
  for (uint64_t i = 0; i + 1 < n; ++i)
    if (compare_keys(u8p(window, 16 * i), u8p(window, 16 * (i + 1))) >= 0) return bad("key window is not strictly increasing");
  const uint64_t j = interval == 0 ? entries.size() : start / interval;
  if (j >= entries.size() || compare_keys(entries[j].key.data(), u8p(window)) != 0)
    return bad("key window first row disagrees with fence");
  if (j + 1 < entries.size() && compare_keys(u8p(window, 16 * (n - 1)), entries[j + 1].key.data()) >= 0)
    return bad("key window crosses its next fence");
  return {};
}

StorageResult<uint64_t> edge_decode_max_bytes_from(const std::optional<std::string>& value, bool utf8) {
  const std::string name(kEdgeDecodeMaxBytesVar);
  if (!utf8) return inv(fmt::format("{} is not valid UTF-8", name));
  if (!value) return kEdgeDecodeMaxBytesDefault;
  auto parsed = parse_u64_strict(*value);
  if (!parsed) return inv(fmt::format("{} must be an exact positive byte count: {}", name, parsed.error()));
  if (*parsed < 16) return inv(fmt::format("{} must be at least 16", name));
  return *parsed;
}

StorageResult<uint64_t> edge_decode_max_bytes() {
  // Asked at every partner block a lookup decodes.
  return env::per_environment([]() -> StorageResult<uint64_t> {
    const char* raw = std::getenv(std::string(kEdgeDecodeMaxBytesVar).c_str());
    if (!raw) return edge_decode_max_bytes_from(std::nullopt);
    std::string v(raw);
    return edge_decode_max_bytes_from(v, text::is_valid_utf8(v));
  });
}

StorageResult<DecodedPartners> PartnerBlock::decode(std::string_view section, uint64_t offset,
                                                    std::optional<uint64_t> expected_degree, uint64_t max_decoded_bytes) {
  auto head = VELK_TRY(varint::read_u64(section, offset));
  uint64_t tag_pos;
  if (__builtin_add_overflow(offset, uint64_t{head.length}, &tag_pos)) return inv("partner block cursor overflows usize");
  if (tag_pos >= section.size()) return inv("partner block truncated: missing tag");
  const uint64_t degree = head.value;
  if (expected_degree && degree != *expected_degree)
    return inv(fmt::format("partner block degree {} disagrees with expected ordinal delta {}", degree, *expected_degree));
  if (degree >= (uint64_t{1} << 60)) return inv("decoded partner block size overflows usize");
  if (degree * 16 > max_decoded_bytes)
    return inv(fmt::format("decoded partner block requires {} bytes, above {}={}; use paged expansion", degree * 16,
                           kEdgeDecodeMaxBytesVar, max_decoded_bytes));
  const uint8_t tag = static_cast<uint8_t>(section[tag_pos]);
  const uint64_t body = tag_pos + 1;
  const uint64_t remaining = section.size() > body ? section.size() - body : 0;
  DecodedPartners out;
  if (tag == kPartnerTagSplit) {
    if (remaining < 9 * degree)
      return inv(fmt::format("split block degree {} requires at least {} payload bytes, have {}", degree, 9 * degree, remaining));
    out = VELK_TRY(decode_split(section, body, degree));
  } else if (tag == kPartnerTagDense) {
    if (remaining < 16 * degree) return inv(fmt::format("dense block truncated: need {} bytes, have {}", 16 * degree, remaining));
    out = VELK_TRY(decode_dense(section, body, degree));
  } else {
    return bad(fmt::format("unknown partner block tag 0x{:02x}", tag));
  }
  out.block_length += head.length + 1;
  return out;
}

StorageResult<DecodedPartners> PartnerBlock::decode_dense(std::string_view section, uint64_t body_offset, uint64_t degree) {
  uint64_t end;
  if (degree >= (uint64_t{1} << 60) || __builtin_add_overflow(body_offset, degree * 16, &end))
    return inv("dense partner block end overflows usize");
  if (end > section.size()) {
    const uint64_t have = section.size() > body_offset ? section.size() - body_offset : 0;
    return inv(fmt::format("dense block truncated: need {} bytes, have {}", degree * 16, have));
  }
  DecodedPartners out;
  out.partners.resize(degree);
  if (degree) std::memcpy(out.partners.data(), section.data() + body_offset, degree * 16);
  out.block_length = degree * 16;
  return out;
}

namespace {

// Walks a split body entry by entry; `visit` returns false to stop.
template <class Visit>
StorageResult<uint64_t> walk_split(std::string_view section, uint64_t body_offset, uint64_t degree, bool literal_j,
                                   Visit&& visit) {
  uint64_t pos = body_offset;
  uint64_t top = 0;
  for (uint64_t j = 0; j < degree; ++j) {
    auto d = VELK_TRY(varint::read_u64(section, pos));
    uint64_t bot_at, bot_end;
    if (__builtin_add_overflow(pos, uint64_t{d.length}, &bot_at)) return inv("split partner cursor overflows usize");
    if (__builtin_add_overflow(bot_at, uint64_t{8}, &bot_end)) return inv("split partner bot64 end overflows usize");
    if (bot_end > section.size()) {
      if (j == 0) return inv("split block truncated: bot64[0]");
      return inv(literal_j ? std::string("split block truncated: bot64[j]") : fmt::format("split block truncated: bot64[{}]", j));
    }
    top = j == 0 ? d.value : top + d.value;
    EdgeKey id;
    put_top(id.data(), top);
    std::memcpy(id.data() + 8, section.data() + bot_at, 8);
    pos = bot_end;
    if (!visit(j, id)) break;
  }
  return pos - body_offset;
}

}  // namespace

StorageResult<DecodedPartners> PartnerBlock::decode_split(std::string_view section, uint64_t body_offset, uint64_t degree) {
  DecodedPartners out;
  out.partners.reserve(degree);
  out.block_length = VELK_TRY(walk_split(section, body_offset, degree, true, [&](uint64_t, const EdgeKey& id) {
    out.partners.push_back(id);
    return true;
  }));
  return out;
}

StorageResult<std::optional<uint64_t>> PartnerBlock::find(std::string_view block, const EdgeKey& key) {
  auto head = VELK_TRY(varint::read_u64(block, 0));
  if (head.length >= block.size()) return inv("partner block truncated: missing tag");
  const uint8_t tag = static_cast<uint8_t>(block[head.length]);
  const uint64_t body = head.length + 1;
  const uint64_t degree = head.value;
  if (tag == kPartnerTagDense) {
    if (degree >= (uint64_t{1} << 60)) return inv("dense partner block size overflows usize");
    uint64_t end;
    if (__builtin_add_overflow(body, degree * 16, &end)) return inv("dense partner block end overflows usize");
    if (end > block.size())
      return inv(fmt::format("dense block truncated: need {} bytes, have {}", degree * 16, block.size() - body));
    return key_ids::search(block.substr(body, degree * 16), key);
  }
  if (tag == kPartnerTagSplit) {
    std::optional<uint64_t> found;
    VELK_TRY(walk_split(block, body, degree, false, [&](uint64_t j, const EdgeKey& id) {
      const int c = compare_keys(id.data(), key.data());
      if (c == 0) found = j;
      return c < 0;
    }));
    return found;
  }
  return bad(fmt::format("unknown partner block tag 0x{:02x}", tag));
}

StorageResult<uint64_t> PartnerBlock::check_wire_length(uint64_t degree, uint64_t wire_length) {
  if (degree > (uint64_t{1} << 60) - 1) return inv("decoded partner block size overflows usize");
  const uint64_t limit = VELK_TRY(edge_decode_max_bytes());
  if (degree * 16 > limit)
    return inv(fmt::format("decoded partner block requires {} bytes, above {}={}; use paged expansion", degree * 16,
                           kEdgeDecodeMaxBytesVar, limit));
  // degree < 2^60 keeps 18 * degree + 11 inside u64.
  const uint64_t max = 18 * degree + 11;
  if (wire_length > max)
    return bad(fmt::format("partner block length {} exceeds legal maximum {} for degree {}", wire_length, max, degree));
  return max;
}

void PartnerBlock::encode(std::string& out, std::string_view partners, bool split) {
  const uint64_t degree = partners.size() / 16;
  varint::write_u64(out, degree);
  if (!split) {
    out.push_back(static_cast<char>(kPartnerTagDense));
    out.append(partners);
    return;
  }
  out.push_back(static_cast<char>(kPartnerTagSplit));
  uint64_t prev = 0;
  for (uint64_t j = 0; j < degree; ++j) {
    const uint64_t top = top_of(u8p(partners, 16 * j));
    varint::write_u64(out, top - prev);
    out.append(partners.substr(16 * j + 8, 8));
    prev = top;
  }
}

StorageResult<uint64_t> read_u64_row(std::string_view bytes) {
  if (bytes.size() < 8) return inv("u64 row truncated");
  return load_u64_le(u8p(bytes));
}

StorageResult<uint64_t> read_u64_pair_second(std::string_view bytes) {
  if (bytes.size() < 8) return inv("u64 pair truncated");
  if (bytes.size() < 16) return inv("u64 row truncated");
  return load_u64_le(u8p(bytes, 8));
}

StorageResult<uint64_t> read_offset_row(std::string_view bytes, uint64_t cursor, uint64_t width) {
  if (cursor > bytes.size() || bytes.size() - cursor < width)
    return inv(fmt::format("offset read out of bounds: cursor={} need={} len={}", cursor, width, bytes.size()));
  uint64_t v = 0;
  for (uint64_t i = 0; i < width; ++i) v |= uint64_t{static_cast<uint8_t>(bytes[cursor + i])} << (8 * i);
  return v;
}

}  // namespace velk
