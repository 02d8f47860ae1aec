#include "storage/search_lsm/barrier_record.h"

#include <fmt/format.h>

#include <cstring>

#include "core/byte_codec.h"
#include "core/checksum.h"
#include "core/timestamp.h"

namespace velk::search_lsm {

using byte_codec::ByteReader;
using byte_codec::CodecError;
using byte_codec::CodecResult;

namespace {

SearchBarrierError barrier_error(std::string message) { return SearchBarrierError{std::move(message)}; }

std::uint64_t le64_at(std::span<const std::uint8_t> b, size_t at) {
  return byte_codec::load_u64_le(b.data() + at);
}

CodecError left_over() { return CodecError::custom("Slice had bytes remaining after deserialization"); }

// ---- version 1: the legacy binary layout ----

CodecResult<Uuid> read_legacy_uuid(ByteReader& r) {
  auto b = VELK_TRY(r.bytes_view());
  if (b.size() != 16) {
    return std::unexpected(CodecError::custom(
        fmt::format("UUID parsing failed: invalid length: expected 16 bytes, found {}", b.size())));
  }
  return Uuid::from_bytes(std::span<const std::uint8_t, 16>(b.data(), 16));
}

CodecResult<std::vector<SearchEventRange>> read_legacy_ranges(ByteReader& r) {
  const std::uint64_t n = VELK_TRY(r.seq_len());
  std::vector<SearchEventRange> out;
  out.reserve(byte_codec::reserve_hint(n, sizeof(SearchEventRange)));
  for (std::uint64_t i = 0; i < n; ++i) {
    SearchEventRange e;
    e.start = VELK_TRY(r.u64());
    e.end = VELK_TRY(r.u64());
    out.push_back(e);
  }
  return out;
}

// Reads a segment up to its statistics, which the layout cannot hold: any
// segment ends the decoding.
CodecError read_legacy_segment(ByteReader& r) {
  auto fields = [&]() -> CodecResult<void> {
    VELK_TRY(read_legacy_uuid(r));
    VELK_TRY(r.variant_tag(2));
    VELK_TRY(r.variant_tag(5));
    VELK_TRY(r.variant_tag(2));
    VELK_TRY(read_legacy_ranges(r));
    for (int i = 0; i < 6; ++i) VELK_TRY(r.u64());
    const std::uint64_t n = VELK_TRY(r.seq_len());
    for (std::uint64_t i = 0; i < n; ++i) VELK_TRY(r.str_view());
    return {};
  }();
  if (!fields) return fields.error();
  return CodecError::custom("segment statistics have no legacy binary form");
}

CodecError read_legacy_coverage(ByteReader& r) {
  auto fields = [&]() -> CodecResult<void> {
    VELK_TRY(read_legacy_uuid(r));
    VELK_TRY(r.u64());
    VELK_TRY(read_legacy_ranges(r));
    return {};
  }();
  if (!fields) return fields.error();
  return CodecError::custom("coverage dispositions have no legacy binary form");
}

CodecResult<SearchLsmState> decode_legacy_footer(ByteReader& r) {
  SearchLsmState s;
  s.index_name = VELK_TRY(r.str());
  s.kind = static_cast<SearchLsmKind>(VELK_TRY(r.variant_tag(2)));
  s.catalog_signature = VELK_TRY(r.str());
  s.generation_id = VELK_TRY(read_legacy_uuid(r));
  s.status = static_cast<SearchLsmStatus>(VELK_TRY(r.variant_tag(2)));
  s.next_event_seq = VELK_TRY(r.u64());
  if (VELK_TRY(r.option_tag())) s.base_frontier = VELK_TRY(r.u64());
  if (VELK_TRY(r.seq_len()) > 0) return std::unexpected(read_legacy_segment(r));
  s.proven_empty_event_ranges = VELK_TRY(read_legacy_ranges(r));
  if (VELK_TRY(r.seq_len()) > 0) return std::unexpected(read_legacy_coverage(r));
  if (VELK_TRY(r.option_tag())) s.compat_barrier_sst_id = VELK_TRY(read_legacy_uuid(r));
  s.equal_lsn_conflict_count = VELK_TRY(r.u64());
  if (!r.at_end()) return std::unexpected(left_over());
  return s;
}

// ---- version 2: the state's JSON ----

Result<SearchLsmState, SearchBarrierError> decode_v2_footer(std::span<const std::uint8_t> footer) {
  ByteReader r(footer);
  auto text = [&]() -> CodecResult<std::string_view> {
    VELK_TRY(r.u16());
    auto body = VELK_TRY(r.bytes_view());
    if (!r.at_end()) return std::unexpected(left_over());
    return std::string_view(reinterpret_cast<const char*>(body.data()), body.size());
  }();
  if (!text) return std::unexpected(barrier_error(fmt::format("V2 footer decode failed: {}", text.error().message())));
  auto state = SearchLsmState::from_json(*text);
  if (!state) {
    return std::unexpected(barrier_error(fmt::format("V2 state JSON decode failed: {}", state.error().to_string())));
  }
  return std::move(*state);
}

}  // namespace

std::string SearchBarrierError::to_string() const {
  return fmt::format("search LSM compatibility barrier: {}", message);
}

Result<std::vector<std::uint8_t>, SearchBarrierError> encode_barrier_record(const SearchLsmState& state) {
  std::string text;
  state.to_json(text);
  const std::uint64_t footer_len = static_cast<std::uint64_t>(text.size()) + 10;
  if (footer_len < 1 || footer_len > kMaxBarrierFooterLen) {
    return std::unexpected(SearchBarrierError{
        fmt::format("footer length {} is outside 1..={}", footer_len, kMaxBarrierFooterLen)});
  }
  byte_codec::ByteWriter footer;
  footer.u16(kBarrierFooterVersion);
  footer.u64(text.size());
  footer.raw(text);
  const std::vector<std::uint8_t>& f = footer.data();

  byte_codec::ByteWriter out(f.size() + 28);
  out.raw(std::string_view(kBarrierStartMagic, 8));
  out.raw(f);
  out.raw(std::string_view(kBarrierEndMagic, 8));
  out.u64(f.size());
  out.u32(checksum::crc32(std::span<const std::uint8_t>(f)));
  return out.take();
}

Result<SearchLsmState, SearchBarrierError> decode_barrier_record(std::span<const std::uint8_t> bytes) {
  const size_t n = bytes.size();
  if (n <= kBarrierEnvelopeLen) return std::unexpected(barrier_error("body is too short"));
  if (std::memcmp(bytes.data(), kBarrierStartMagic, 8) != 0) return std::unexpected(barrier_error("magic mismatch"));
  if (std::memcmp(bytes.data() + n - 20, kBarrierEndMagic, 8) != 0) {
    return std::unexpected(barrier_error("trailer magic mismatch"));
  }
  const std::uint64_t f = le64_at(bytes, n - 12);
  if (f == 0 || f > kMaxBarrierFooterLen) {
    return std::unexpected(barrier_error(fmt::format("footer length {} is invalid", f)));
  }
  if (f > n - 20) return std::unexpected(barrier_error("footer starts before the body"));
  if (n - 20 - f != 8) return std::unexpected(barrier_error("body contains unaccounted bytes outside its footer"));
  const std::span<const std::uint8_t> footer = bytes.subspan(8, f);
  if (checksum::crc32(footer) != byte_codec::load_u32_le(bytes.data() + n - 4)) {
    return std::unexpected(barrier_error("footer checksum mismatch"));
  }
  if (f < 2) return std::unexpected(barrier_error("footer is too short to contain a version"));
  const std::uint16_t version = byte_codec::load_u16_le(footer.data());
  if (version == 2) return decode_v2_footer(footer);
  if (version != 1) return std::unexpected(barrier_error(fmt::format("footer version {} is unsupported", version)));
  ByteReader r(footer.subspan(2));
  auto state = decode_legacy_footer(r);
  if (!state) {
    return std::unexpected(barrier_error(fmt::format("legacy footer decode failed: {}", state.error().message())));
  }
  return std::move(*state);
}

Result<void, SearchBarrierError> check_barrier_record(const SearchLsmState& expected,
                                                      std::span<const std::uint8_t> bytes) {
  SearchLsmState recorded = VELK_TRY(decode_barrier_record(bytes));
  if (!(recorded == expected)) {
    return std::unexpected(barrier_error("footer state does not match the manifest generation"));
  }
  return {};
}

SstDescriptor new_barrier_output(const SearchLsmState& state, const Uuid& id, std::uint32_t level, std::string path,
                                 std::uint64_t length) {
  SstDescriptor d;
  d.id = id;
  d.kind = state.kind == SearchIndexKind::Vector ? SstKind::VectorGraph : SstKind::TextIndex;
  d.scope = state.index_name;
  d.level = level;
  d.path = std::move(path);
  d.size_bytes = length;
  d.created_at = timestamp::now();
  if (state.kind == SearchIndexKind::Vector) {
    KindSpecificStats::VectorGraph g;
    g.metric = "compat-barrier";
    d.kind_specific = KindSpecificStats{std::move(g)};
  } else {
    d.kind_specific = KindSpecificStats{KindSpecificStats::TextIndex{}};
  }
  return d;
}

}  // namespace velk::search_lsm
