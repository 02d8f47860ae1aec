#include "storage/search_lsm/barrier_record.h"

#include <fmt/format.h>

#include "core/byte_codec.h"
#include "core/checksum.h"
#include "core/timestamp.h"

namespace velk::search_lsm {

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
