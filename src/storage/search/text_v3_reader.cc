#include "storage/search/text_v3_reader.h"

#include <cstring>

#include <fmt/format.h>

#include "core/checksum.h"
#include "core/profile.h"
#include "core/result.h"
#include "storage/search/segment_footer.h"

namespace velk::text_v3 {

namespace {

std::unexpected<StorageError> fail(std::string_view m) { return std::unexpected(StorageError::invariant(m)); }

std::span<const uint8_t> span_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::unexpected<StorageError> range_mismatch(std::string_view kind, uint64_t got, uint64_t expected) {
  return fail(fmt::format("text v3 {} range returned {} bytes, expected {}", kind, got, expected));
}

// The footer position from the object size; the footer length was checked.
StorageResult<uint64_t> footer_offset_of(uint64_t object_size, uint64_t footer_len) {
  if (object_size - kTrailerLen < footer_len) return fail("text v3 footer starts before the object");
  const uint64_t offset = object_size - kTrailerLen - footer_len;
  if (offset < kMagic.size()) return fail("text v3 footer overlaps the header");
  return offset;
}

StorageResult<Footer> read_footer(std::string_view bytes, uint32_t expected_crc, uint64_t footer_offset) {
  if (checksum::crc32(bytes) != expected_crc) return fail("text v3 footer checksum mismatch");
  auto footer = VELK_TRY(decode_footer(span_of(bytes)));
  VELK_TRY(check_footer(footer, footer_offset));
  return footer;
}

}  // namespace

StorageResult<std::shared_ptr<const TextV3Reader>> open_ranged(std::shared_ptr<RangeSource> source,
                                                              uint64_t object_size) {
  profile::record(search::kFooterDecodeCounter, 0);
  if (object_size < kMinObjectLen) return fail("text v3 body too short");
  auto probe = VELK_TRY(source->read_ranges(std::vector<ByteRange>{{0, kMagic.size()}, {object_size - kTrailerLen, object_size}}));
  if (probe.size() != 2) return fail("text v3 range source returned the wrong probe count");
  if (probe[0].size() != kMagic.size()) return range_mismatch("header", probe[0].size(), kMagic.size());
  if (probe[0].view() != kMagic) return fail("text v3 magic mismatch");
  if (probe[1].size() != kTrailerLen) return range_mismatch("trailer", probe[1].size(), kTrailerLen);
  const auto trailer = span_of(probe[1].view());
  if (std::memcmp(trailer.data() + 8, kTrailerMagic.data(), 8) != 0) return fail("text v3 trailer magic mismatch");
  const uint64_t footer_len = byte_codec::load_u64_le(trailer.data());
  const uint32_t footer_crc = byte_codec::load_u32_le(trailer.data() + 16);
  if (footer_len == 0 || footer_len > kMaxFooterLen) {
    return fail(fmt::format("text v3 footer length {} is invalid", footer_len));
  }
  const uint64_t footer_offset = VELK_TRY(footer_offset_of(object_size, footer_len));
  auto footer_bytes = VELK_TRY(source->read_range(footer_offset, footer_offset + footer_len));
  if (footer_bytes.size() != footer_len) return range_mismatch("footer", footer_bytes.size(), footer_len);
  auto footer = VELK_TRY(read_footer(footer_bytes.view(), footer_crc, footer_offset));
  auto reader = std::make_shared<TextV3Reader>();
  reader->source = std::move(source);
  reader->object_size = object_size;
  reader->footer = std::move(footer);
  reader->footer_offset = footer_offset;
  return std::shared_ptr<const TextV3Reader>(std::move(reader));
}

StorageResult<DecodedTextV3> decode_whole(std::string_view object) {
  const uint64_t size = object.size();
  if (size < kMinObjectLen) return fail("text v3 body too short");
  const auto* trailer = reinterpret_cast<const uint8_t*>(object.data()) + size - kTrailerLen;
  if (std::memcmp(trailer + 8, kTrailerMagic.data(), 8) != 0) return fail("text v3 trailer magic mismatch");
  const uint64_t footer_len = byte_codec::load_u64_le(trailer);
  if (footer_len == 0 || footer_len > kMaxFooterLen) return fail("text v3 footer length is invalid");
  const uint64_t footer_offset = VELK_TRY(footer_offset_of(size, footer_len));
  DecodedTextV3 out;
  out.footer = VELK_TRY(
      read_footer(object.substr(footer_offset, footer_len), byte_codec::load_u32_le(trailer + 16), footer_offset));
  const Footer& f = out.footer;

  // The footer rules put the whole table before the footer.
  const auto* table = reinterpret_cast<const uint8_t*>(object.data()) + kMagic.size();
  out.node_ids.reserve(f.document_count);
  out.document_lengths.reserve(f.document_count);
  for (uint64_t i = 0; i < f.document_count; ++i) {
    const uint8_t* entry = table + i * kDocumentEntryLen;
    out.node_ids.push_back(NodeId::from_bytes(std::span<const uint8_t, 16>(entry, 16)));
    out.document_lengths.push_back(byte_codec::load_u32_le(entry + 16));
    if (i > 0 && !(out.node_ids[i - 1] < out.node_ids[i])) {
      return fail("text v3 document table is not strictly sorted by NodeId");
    }
  }

  const std::string* previous_term = nullptr;
  for (const auto& dir : f.dictionary_blocks) {
    const std::string raw = VELK_TRY(read_block_from_bytes("dictionary", object, dir.block, footer_offset));
    auto entries = VELK_TRY(decode_dictionary_block(raw));
    VELK_TRY(check_dictionary_block(entries, dir, f.document_count, footer_offset));
    for (auto& entry : entries) {
      if (previous_term != nullptr && !(*previous_term < entry.term)) {
        return fail("text v3 dictionary terms are not strictly sorted");
      }
      std::vector<DecodedPosting> postings;
      postings.reserve(byte_codec::reserve_hint(entry.document_frequency, sizeof(DecodedPosting)));
      for (const auto& ref : entry.posting_blocks) {
        const std::string block = VELK_TRY(read_block_from_bytes("posting", object, ref.block, footer_offset));
        auto records = VELK_TRY(decode_posting_block(block, f.document_count));
        VELK_TRY(check_posting_block(records, ref));
        for (auto& r : records) {
          if (r.document_length != out.document_lengths[r.ordinal]) {
            return fail(fmt::format("text v3 posting document length mismatch for ordinal {}", r.ordinal));
          }
          postings.push_back({r.ordinal, r.term_frequency, std::move(r.positions)});
        }
      }
      bool ordered = postings.size() == entry.document_frequency;
      for (size_t i = 1; ordered && i < postings.size(); ++i) ordered = postings[i - 1].ordinal < postings[i].ordinal;
      if (!ordered) return fail(fmt::format("text v3 term {} has invalid document frequency/order", entry.term));
      auto [it, inserted] = out.terms.emplace(std::move(entry.term), std::move(postings));
      previous_term = &it->first;
    }
  }
  if (out.terms.size() != f.term_count) {
    return fail(fmt::format("text v3 footer declares {} terms, decoded {}", f.term_count, out.terms.size()));
  }
  return out;
}

}  // namespace velk::text_v3
