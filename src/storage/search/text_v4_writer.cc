#include "storage/search/text_v4_writer.h"

#include <filesystem>

#include "core/checksum.h"
#include "storage/search/spool_io.h"
#include "storage/search/version_writer.h"

namespace velk::text_v4 {

namespace {

StorageError inv(std::string_view m) { return StorageError::invariant(m); }
StorageError pre(std::string_view m) { return StorageError::precondition(m); }

std::string_view view_of(const byte_codec::ByteWriter& w) {
  return {reinterpret_cast<const char*>(w.data().data()), w.size()};
}

struct ValueLess {
  bool operator()(const NativeFilterValue& a, const NativeFilterValue& b) const { return NativeFilterValue::less(a, b); }
};

// Appends one compressed block to the object and returns its reference.
StorageResult<TextV4BlockRef> append_block(std::string& object, std::string_view raw, int level) {
  auto [stored, ref] = VELK_TRY(compress_block(raw, level, object.size()));
  object += stored;
  return ref;
}

StorageResult<std::string> version_table_bytes(std::span<const TextV4Mutation> mutations,
                                               search_delta::SearchVersionTableRef& ref) {
  auto file = SpoolFile::create(std::filesystem::temp_directory_path());
  if (!file) return std::unexpected(StorageError(file.error()));
  auto writer = VELK_TRY(search_delta::SearchVersionWriter::open(std::move(*file)));
  uint64_t live = 0;
  for (const auto& m : mutations) {
    search_delta::SearchVersionRecord r;
    r.node_id = m.node_id;
    r.lsn = m.lsn;
    if (m.after) {
      r.payload_fingerprint = m.after->fingerprint;
      r.live_ordinal = live++;
    } else {
      r.payload_fingerprint = search_delta::kCanonicalSuppressionFingerprint;
    }
    VELK_TRY(writer.push_record(r));
  }
  auto [table_file, table_ref] = VELK_TRY(search_delta::encode(std::move(writer)));
  std::string bytes(table_ref.length, '\0');
  VELK_TRY(search::seek_to(table_file.fd(), 0));
  VELK_TRY(search::read_exact(table_file.fd(), {reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()}));
  ref = table_ref;
  ref.offset = kMagic.size();  // the table sits right after the magic
  return bytes;
}

}  // namespace

StorageResult<std::optional<TextV4WrittenSegment>> write_segment(const TextV4SegmentSpec& spec,
                                                                 std::span<const TextV4Mutation> mutations,
                                                                 const TextV4WriteParams& params) {
  if (mutations.empty()) return std::optional<TextV4WrittenSegment>();
  if (params.posting_block_documents == 0 || params.dictionary_block_terms == 0) {
    return std::unexpected(pre("text v4 block parameters must be positive"));
  }
  for (size_t i = 1; i < spec.filter_properties.size(); ++i) {
    if (spec.filter_properties[i] <= spec.filter_properties[i - 1]) {
      return std::unexpected(pre("text v4 filter properties are not strictly ascending"));
    }
  }
  const bool is_delta = spec.role == SearchSegmentRole::Delta;
  // A base segment holds every live document of its range and nothing else.
  if (!is_delta) {
    for (const auto& m : mutations) {
      if (!m.after) return std::unexpected(pre("text v4 base segment cannot suppress a node"));
    }
  }

  std::string object(kMagic);
  search_delta::SearchVersionTableRef vt;
  object += VELK_TRY(version_table_bytes(mutations, vt));

  // Document table and the inverted lists.
  byte_codec::ByteWriter docs;
  std::map<std::string, std::vector<TextV4Posting>> postings;
  std::vector<std::map<NativeFilterValue, std::vector<uint64_t>, ValueLess>> filter_values(
      spec.filter_properties.size());
  uint64_t n = 0;
  uint64_t total_length = 0;
  for (const auto& m : mutations) {
    if (!m.after) continue;
    const auto& tokens = m.after->tokens;
    if (tokens.size() > UINT32_MAX) return std::unexpected(pre("text v4 document has more than 2^32 - 1 tokens"));
    TextV4DocumentRecord rec{m.node_id, m.lsn, m.after->fingerprint, static_cast<uint32_t>(tokens.size())};
    rec.encode(docs);
    total_length += tokens.size();
    std::map<std::string_view, std::vector<uint32_t>> positions;
    for (size_t p = 0; p < tokens.size(); ++p) positions[tokens[p]].push_back(static_cast<uint32_t>(p));
    for (auto& [term, pos] : positions) {
      postings[std::string(term)].push_back(TextV4Posting{n, rec.token_count, std::move(pos)});
    }
    for (const auto& [name, value] : m.after->filters) {
      auto it = std::lower_bound(spec.filter_properties.begin(), spec.filter_properties.end(), name);
      if (it == spec.filter_properties.end() || *it != name) continue;
      auto& ords = filter_values[it - spec.filter_properties.begin()][value];
      if (ords.empty() || ords.back() != n) ords.push_back(n);
    }
    ++n;
  }
  TextV4DocumentTableRef doc_table{object.size(), docs.size(), n, checksum::xxh3_64_nonzero(docs.view())};
  object += view_of(docs);

  // Term entries: every term with postings, and in a delta every term whose
  // document frequency changed.
  std::map<std::string, int64_t> df_changes;
  if (is_delta) df_changes = spec.term_df_deltas;
  for (const auto& [term, list] : postings) df_changes.try_emplace(term, is_delta ? 0 : static_cast<int64_t>(list.size()));
  const uint64_t postings_offset = object.size();
  std::vector<TextV4TermEntry> entries;
  uint64_t block_count = 0;
  for (const auto& [term, delta_df] : df_changes) {
    TextV4TermEntry e;
    e.term = term;
    e.delta_df = delta_df;
    auto it = postings.find(term);
    if (it != postings.end()) {
      const auto& list = it->second;
      e.live_df = list.size();
      for (size_t first = 0; first < list.size(); first += params.posting_block_documents) {
        const size_t last = std::min(list.size(), first + params.posting_block_documents);
        std::span<const TextV4Posting> chunk(list.data() + first, last - first);
        TextV4PostingBlockRef b;
        b.first_ordinal = chunk.front().ordinal;
        b.last_ordinal = chunk.back().ordinal;
        b.document_count = static_cast<uint32_t>(chunk.size());
        b.min_document_length = UINT32_MAX;
        for (const auto& p : chunk) {
          b.max_term_frequency = std::max(b.max_term_frequency, static_cast<uint32_t>(p.positions.size()));
          b.min_document_length = std::min(b.min_document_length, p.document_length);
        }
        b.block = VELK_TRY(append_block(object, encode_posting_block(chunk), params.block_zstd_level));
        e.posting_blocks.push_back(b);
        ++block_count;
      }
    }
    if (e.delta_df == 0 && e.live_df == 0) continue;  // no trace
    entries.push_back(std::move(e));
  }
  TextV4PostingsRegionRef postings_ref{postings_offset, object.size() - postings_offset, block_count,
                                       postings_region_digest(entries)};

  std::vector<TextV4DictionaryBlockRef> dictionary;
  for (size_t first = 0; first < entries.size(); first += params.dictionary_block_terms) {
    const size_t last = std::min(entries.size(), first + size_t{params.dictionary_block_terms});
    std::span<const TextV4TermEntry> chunk(entries.data() + first, last - first);
    TextV4DictionaryBlockRef d;
    d.first_term = chunk.front().term;
    d.last_term = chunk.back().term;
    d.term_count = static_cast<uint32_t>(chunk.size());
    d.block = VELK_TRY(append_block(object, encode_dictionary_block(chunk), params.block_zstd_level));
    dictionary.push_back(std::move(d));
  }

  std::vector<TextV4FilterProperty> filters;
  std::vector<std::string> complete_filter_properties;
  const uint64_t dense_len = bitmap_bytes(n);
  for (size_t i = 0; i < spec.filter_properties.size(); ++i) {
    if (filter_values[i].size() > params.filter_distinct_value_cap) continue;
    TextV4FilterProperty prop;
    prop.name = spec.filter_properties[i];
    prop.document_count = n;
    for (const auto& [value, ords] : filter_values[i]) {
      std::string sparse;
      uint64_t prev = 0;
      for (size_t k = 0; k < ords.size(); ++k) {
        append_varint(sparse, k == 0 ? ords[k] : ords[k] - prev);
        prev = ords[k];
      }
      search::FilterValueRef v;
      v.value = value;
      v.cardinality = ords.size();
      if (sparse.size() < dense_len) {
        v.encoding = search::FilterPostingEncoding::Sparse;
        v.block = VELK_TRY(append_block(object, sparse, params.block_zstd_level));
      } else {
        std::string bitmap(dense_len, '\0');
        for (uint64_t o : ords) bitmap[o / 8] = static_cast<char>(bitmap[o / 8] | (1 << (o % 8)));
        v.encoding = search::FilterPostingEncoding::Dense;
        v.block = VELK_TRY(append_block(object, bitmap, params.block_zstd_level));
      }
      prop.values.push_back(std::move(v));
    }
    complete_filter_properties.push_back(prop.name);
    filters.push_back(std::move(prop));
  }

  const int64_t document_delta = is_delta ? spec.document_delta : static_cast<int64_t>(n);
  const int64_t length_delta = is_delta ? spec.total_length_delta : static_cast<int64_t>(total_length);
  SearchSegmentRef seg;
  seg.sst_id = spec.sst_id;
  seg.role = spec.role;
  seg.format = SearchSegmentFormat::TextV4;
  seg.payload = SearchSegmentPayload::Complete;
  seg.event_ranges = spec.event_ranges;
  seg.min_lsn = vt.min_lsn;
  seg.max_lsn = vt.max_lsn;
  seg.mutation_count = vt.record_count;
  seg.live_payload_count = n;
  seg.suppress_count = vt.suppress_count;
  seg.content_xxh3 =
      VELK_TRY(content_digest(vt, document_delta, length_delta, doc_table, postings_ref, dictionary, filters));
  seg.complete_filter_properties = std::move(complete_filter_properties);
  seg.stats = VELK_TRY(segment_statistics(is_delta, document_delta, length_delta));

  TextV4Footer footer;
  footer.wire = VELK_TRY(search::SearchSegmentWireFooter::assemble(spec.lineage, seg, vt));
  footer.document_count = document_delta;
  footer.total_length = length_delta;
  footer.document_table = doc_table;
  footer.postings_region = postings_ref;
  footer.dictionary_blocks = std::move(dictionary);
  footer.filter_properties = std::move(filters);
  VELK_TRY(check_regions(footer, object.size()));
  const auto footer_bytes = VELK_TRY(encode_footer(footer));
  object.append(reinterpret_cast<const char*>(footer_bytes.data()), footer_bytes.size());
  const auto trailer = encode_trailer(footer_bytes.size(), checksum::crc32(footer_bytes));
  object.append(reinterpret_cast<const char*>(trailer.data()), trailer.size());
  return std::optional<TextV4WrittenSegment>(TextV4WrittenSegment{std::move(object), std::move(seg)});
}

}  // namespace velk::text_v4
