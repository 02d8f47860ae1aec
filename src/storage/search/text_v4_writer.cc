#include "storage/search/text_v4_writer.h"

#include <filesystem>

#include "core/checksum.h"
#include "storage/search/spool_io.h"
#include "storage/search/text_v4_spools.h"
#include "storage/search/version_writer.h"

namespace velk::text_v4 {

namespace {

struct ValueLess {
  bool operator()(const NativeFilterValue& a, const NativeFilterValue& b) const { return NativeFilterValue::less(a, b); }
};

StorageError pre(std::string_view m) { return StorageError::precondition(m); }

std::string_view view_of(const byte_codec::ByteWriter& w) {
  return {reinterpret_cast<const char*>(w.data().data()), w.size()};
}

StorageResult<std::string> version_table_bytes(std::span<const TextV4SegmentEntry> mutations,
                                               search_delta::SearchVersionTableRef& ref) {
  auto file = VELK_TRY(search::create_spool_file(std::nullopt));
  auto writer = VELK_TRY(search_delta::SearchVersionWriter::open(std::move(file)));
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

StorageResult<std::optional<TextV4WrittenSegment>> write_segment(const TextV4SegmentSetup& setup,
                                                                 std::span<const TextV4SegmentEntry> mutations,
                                                                 const TextV4WriteParams& params) {
  if (mutations.empty()) return std::optional<TextV4WrittenSegment>();
  if (params.posting_block_documents == 0 || params.dictionary_block_terms == 0) {
    return std::unexpected(pre("text v4 block parameters must be positive"));
  }
  for (size_t i = 1; i < setup.filter_properties.size(); ++i) {
    if (setup.filter_properties[i] <= setup.filter_properties[i - 1]) {
      return std::unexpected(pre("text v4 filter properties are not strictly ascending"));
    }
  }
  const bool is_delta = setup.role == SearchSegmentRole::Delta;
  // A base segment holds every live document of its range and nothing else.
  if (!is_delta) {
    for (const auto& m : mutations) {
      if (!m.after) return std::unexpected(pre("text v4 base segment cannot suppress a node"));
    }
  }

  std::string object(kMagic);
  search_delta::SearchVersionTableRef vt;
  object += VELK_TRY(version_table_bytes(mutations, vt));
  StringSink sink(object);

  // Document table and the inverted lists.
  byte_codec::ByteWriter docs;
  std::map<std::string, std::vector<TextV4Posting>> postings;
  std::map<std::string, std::map<NativeFilterValue, std::vector<uint64_t>, ValueLess>> filter_values;
  uint64_t n = 0;
  uint64_t total_length = 0;
  for (const auto& m : mutations) {
    if (!m.after) continue;
    const auto& tokens = m.after->tokens;
    if (tokens.size() > UINT32_MAX) return std::unexpected(pre("text v4 document length exceeds u32"));
    TextV4DocumentRecord rec{m.node_id, m.lsn, m.after->fingerprint, static_cast<uint32_t>(tokens.size())};
    rec.encode(docs);
    total_length += tokens.size();
    std::map<std::string_view, std::vector<uint32_t>> positions;
    for (size_t p = 0; p < tokens.size(); ++p) positions[tokens[p]].push_back(static_cast<uint32_t>(p));
    for (auto& [term, pos] : positions) {
      postings[std::string(term)].push_back(TextV4Posting{n, rec.token_count, std::move(pos)});
    }
    for (const auto& [name, value] : m.after->filters) {
      auto& ords = filter_values[name][value];
      if (ords.empty() || ords.back() != n) ords.push_back(n);
    }
    ++n;
  }
  TextV4DocumentTableRef doc_table{object.size(), docs.size(), n, checksum::xxh3_64_nonzero(docs.view())};
  VELK_TRY(sink.write(view_of(docs)));

  // Term entries: every term with postings, and in a delta every term whose
  // document frequency changed.
  std::map<std::string, int64_t> df_changes;
  if (is_delta) df_changes = setup.term_df_deltas;
  for (const auto& [term, list] : postings) df_changes.try_emplace(term, is_delta ? 0 : static_cast<int64_t>(list.size()));
  PostingsRegionWriter region(sink, params.posting_block_documents, params.block_zstd_level);
  auto terms = VELK_TRY(TermSpool::create(std::nullopt, kMaxRawLen));
  for (const auto& [term, delta_df] : df_changes) {
    if (auto it = postings.find(term); it != postings.end()) {
      for (auto& p : it->second) VELK_TRY(region.add(std::move(p)));
    }
    if (auto e = VELK_TRY(region.finish_term(term, delta_df))) VELK_TRY(terms.append(*e));
  }
  const TextV4PostingsRegionRef postings_ref = region.finish();
  auto dictionary = VELK_TRY(
      write_dictionary_blocks(sink, terms, params.dictionary_block_terms, params.block_zstd_level, kMaxRawLen));
  auto filter_spool = VELK_TRY(FilterSpool::create(std::nullopt, n, kMaxRawLen));
  for (const auto& [name, values] : filter_values) {
    for (const auto& [value, ords] : values) {
      for (uint64_t o : ords) VELK_TRY(filter_spool.add(name, value, o));
    }
  }
  auto filters = VELK_TRY(filter_spool.write(sink, setup.filter_properties, params.filter_distinct_value_cap,
                                             params.block_zstd_level));
  const int64_t document_delta = is_delta ? setup.document_delta : static_cast<int64_t>(n);
  const int64_t length_delta = is_delta ? setup.total_length_delta : static_cast<int64_t>(total_length);
  const SegmentIdentity identity{setup.lineage, setup.sst_id, is_delta, setup.event_ranges};
  auto seg = VELK_TRY(write_footer(sink, identity, vt, document_delta, length_delta, doc_table, postings_ref,
                                   std::move(dictionary.blocks), std::move(filters)));
  return std::optional<TextV4WrittenSegment>(TextV4WrittenSegment{std::move(object), std::move(seg)});
}

}  // namespace velk::text_v4
