#include "storage/search/segment_footer.h"

namespace velk::search {

using byte_codec::ByteReader;
using byte_codec::ByteWriter;
using byte_codec::CodecError;
using byte_codec::CodecResult;

namespace {

StorageError inv(std::string_view m) { return StorageError::invariant(m); }

}  // namespace

CodecResult<void> expect_end(const ByteReader& r) {
  if (!r.at_end()) return std::unexpected(CodecError::custom("Slice had bytes remaining after deserialization"));
  return {};
}

void encode_uuid(ByteWriter& w, const Uuid& id) { w.bytes(std::span<const uint8_t>(id.bytes())); }

CodecResult<Uuid> decode_uuid(ByteReader& r) {
  auto b = VELK_TRY(r.bytes_view());
  if (b.size() != 16) {
    return std::unexpected(CodecError::invalid_value("a byte string of length " + std::to_string(b.size()), "16 bytes"));
  }
  return Uuid::from_bytes(std::span<const uint8_t, 16>(b.data(), 16));
}

void encode_string_list(ByteWriter& w, const std::vector<std::string>& names) {
  w.seq_len(names.size());
  for (const auto& n : names) w.str(n);
}

CodecResult<std::vector<std::string>> decode_string_list(ByteReader& r) {
  const uint64_t n = VELK_TRY(r.seq_len(8));
  std::vector<std::string> out;
  out.reserve(byte_codec::reserve_hint(n, sizeof(std::string)));
  for (uint64_t i = 0; i < n; ++i) out.push_back(VELK_TRY(r.str()));
  return out;
}

void SearchBlockRef::encode(ByteWriter& w) const {
  w.u64(offset);
  w.u32(stored_len);
  w.u32(raw_len);
  w.u32(crc32);
  w.u64(xxh3);
}

CodecResult<SearchBlockRef> SearchBlockRef::decode(ByteReader& r) {
  SearchBlockRef b;
  b.offset = VELK_TRY(r.u64());
  b.stored_len = VELK_TRY(r.u32());
  b.raw_len = VELK_TRY(r.u32());
  b.crc32 = VELK_TRY(r.u32());
  b.xxh3 = VELK_TRY(r.u64());
  return b;
}

void FilterValueRef::encode(ByteWriter& w) const {
  value.encode(w);
  w.u64(cardinality);
  w.variant_tag(static_cast<uint32_t>(encoding));
  block.encode(w);
}

CodecResult<FilterValueRef> FilterValueRef::decode(ByteReader& r) {
  FilterValueRef v;
  v.value = VELK_TRY(NativeFilterValue::decode(r));
  v.cardinality = VELK_TRY(r.u64());
  v.encoding = static_cast<FilterPostingEncoding>(VELK_TRY(r.variant_tag(2)));
  v.block = VELK_TRY(SearchBlockRef::decode(r));
  return v;
}

void FilterPropertyEntry::encode(ByteWriter& w) const {
  w.str(name);
  w.u64(document_count);
  w.seq_len(values.size());
  for (const auto& v : values) v.encode(w);
}

CodecResult<FilterPropertyEntry> FilterPropertyEntry::decode(ByteReader& r) {
  FilterPropertyEntry e;
  e.name = VELK_TRY(r.str());
  e.document_count = VELK_TRY(r.u64());
  const uint64_t n = VELK_TRY(r.seq_len(5 + 8 + 4 + 28));
  e.values.reserve(byte_codec::reserve_hint(n, 80));
  for (uint64_t i = 0; i < n; ++i) e.values.push_back(VELK_TRY(FilterValueRef::decode(r)));
  return e;
}

namespace {

void encode_count(ByteWriter& w, const SearchStatCount& c) {
  if (auto* a = std::get_if<SearchStatCount::Absolute>(&c.value)) {
    w.variant_tag(0);
    w.u64(a->value);
  } else {
    w.variant_tag(1);
    w.i64(std::get<SearchStatCount::Delta>(c.value).value);
  }
}

CodecResult<SearchStatCount> decode_count(ByteReader& r) {
  const uint32_t tag = VELK_TRY(r.variant_tag(2));
  if (tag == 0) return SearchStatCount{SearchStatCount::Absolute{VELK_TRY(r.u64())}};
  return SearchStatCount{SearchStatCount::Delta{VELK_TRY(r.i64())}};
}

}  // namespace

void encode_segment_stats(ByteWriter& w, const SearchSegmentStats& s) {
  w.variant_tag(static_cast<uint32_t>(s.value.index()));
  if (auto* v = std::get_if<SearchSegmentStats::Vector>(&s.value)) {
    encode_count(w, v->live_count);
  } else if (auto* t = std::get_if<SearchSegmentStats::Text>(&s.value)) {
    encode_count(w, t->doc_count);
    encode_count(w, t->total_len);
    w.u64(t->term_df_violation_count);
  }
}

CodecResult<SearchSegmentStats> decode_segment_stats(ByteReader& r) {
  const uint32_t tag = VELK_TRY(r.variant_tag(3));
  if (tag == 0) return SearchSegmentStats{SearchSegmentStats::Unknown{}};
  if (tag == 1) return SearchSegmentStats{SearchSegmentStats::Vector{VELK_TRY(decode_count(r))}};
  SearchSegmentStats::Text t;
  t.doc_count = VELK_TRY(decode_count(r));
  t.total_len = VELK_TRY(decode_count(r));
  t.term_df_violation_count = VELK_TRY(r.u64());
  return SearchSegmentStats{t};
}

void encode_segment_ref(ByteWriter& w, const SearchSegmentRef& s) {
  encode_uuid(w, s.sst_id);
  w.variant_tag(static_cast<uint32_t>(s.role));
  w.variant_tag(static_cast<uint32_t>(s.format));
  w.variant_tag(static_cast<uint32_t>(s.payload));
  w.seq_len(s.event_ranges.size());
  for (const auto& e : s.event_ranges) {
    w.u64(e.start);
    w.u64(e.end);
  }
  w.u64(s.min_lsn);
  w.u64(s.max_lsn);
  w.u64(s.mutation_count);
  w.u64(s.live_payload_count);
  w.u64(s.suppress_count);
  w.u64(s.content_xxh3);
  encode_string_list(w, s.complete_filter_properties);
  encode_segment_stats(w, s.stats);
  w.u64(s.equal_lsn_conflict_count);
}

CodecResult<SearchSegmentRef> decode_segment_ref(ByteReader& r) {
  SearchSegmentRef s;
  s.sst_id = VELK_TRY(decode_uuid(r));
  s.role = static_cast<SearchSegmentRole>(VELK_TRY(r.variant_tag(2)));
  s.format = static_cast<SearchSegmentFormat>(VELK_TRY(r.variant_tag(5)));
  s.payload = static_cast<SearchSegmentPayload>(VELK_TRY(r.variant_tag(2)));
  const uint64_t n = VELK_TRY(r.seq_len(16));
  s.event_ranges.reserve(byte_codec::reserve_hint(n, 16));
  for (uint64_t i = 0; i < n; ++i) {
    SearchEventRange e;
    e.start = VELK_TRY(r.u64());
    e.end = VELK_TRY(r.u64());
    s.event_ranges.push_back(e);
  }
  s.min_lsn = VELK_TRY(r.u64());
  s.max_lsn = VELK_TRY(r.u64());
  s.mutation_count = VELK_TRY(r.u64());
  s.live_payload_count = VELK_TRY(r.u64());
  s.suppress_count = VELK_TRY(r.u64());
  s.content_xxh3 = VELK_TRY(r.u64());
  s.complete_filter_properties = VELK_TRY(decode_string_list(r));
  s.stats = VELK_TRY(decode_segment_stats(r));
  s.equal_lsn_conflict_count = VELK_TRY(r.u64());
  return s;
}

SearchSegmentLineage SearchSegmentLineage::of(const SearchLsmState& state) {
  return {state.generation_id, state.index_name, state.catalog_signature, state.kind == SearchIndexKind::Text};
}

void SearchSegmentWireFooter::encode(ByteWriter& w) const {
  w.u16(version);
  encode_uuid(w, generation_id);
  w.str(index_name);
  w.str(catalog_signature);
  encode_segment_ref(w, segment);
  version_table.encode(w);
}

CodecResult<SearchSegmentWireFooter> SearchSegmentWireFooter::decode(ByteReader& r) {
  SearchSegmentWireFooter f;
  f.version = VELK_TRY(r.u16());
  f.generation_id = VELK_TRY(decode_uuid(r));
  f.index_name = VELK_TRY(r.str());
  f.catalog_signature = VELK_TRY(r.str());
  f.segment = VELK_TRY(decode_segment_ref(r));
  f.version_table = VELK_TRY(search_delta::SearchVersionTableRef::decode(r));
  return f;
}

StorageResult<void> SearchSegmentWireFooter::check_lineage(const SearchSegmentLineage& lineage,
                                                           const SearchSegmentRef& manifest) const {
  if (manifest.format != SearchSegmentFormat::VectorV6 && manifest.format != SearchSegmentFormat::TextV4) {
    return std::unexpected(inv("common delta footer can bind only VG6/FT4 segments"));
  }
  if (version != 1 || lineage.is_text != (manifest.format == SearchSegmentFormat::TextV4) ||
      generation_id != lineage.generation_id || index_name != lineage.index_name ||
      catalog_signature != lineage.catalog_signature || segment != manifest) {
    return std::unexpected(inv("search segment wire footer disagrees with manifest lineage"));
  }
  VELK_TRY(search_delta::check_table_reference(version_table));
  if (version_table.record_count != manifest.mutation_count || version_table.live_count != manifest.live_payload_count ||
      version_table.suppress_count != manifest.suppress_count || version_table.min_lsn != manifest.min_lsn ||
      version_table.max_lsn != manifest.max_lsn) {
    return std::unexpected(inv("search segment wire footer disagrees with version-table statistics"));
  }
  return {};
}

StorageResult<SearchSegmentWireFooter> SearchSegmentWireFooter::assemble(
    const SearchSegmentLineage& lineage, const SearchSegmentRef& segment,
    const search_delta::SearchVersionTableRef& version_table) {
  SearchSegmentWireFooter f;
  f.generation_id = lineage.generation_id;
  f.index_name = lineage.index_name;
  f.catalog_signature = lineage.catalog_signature;
  f.segment = segment;
  f.version_table = version_table;
  VELK_TRY(f.check_lineage(lineage, segment));
  return f;
}

}  // namespace velk::search
