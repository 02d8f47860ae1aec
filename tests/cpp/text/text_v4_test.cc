#include "text/text_v4_fixture.h"

namespace velk::text_v4 {
namespace {

using namespace velk::text_v4::testing;

TEST(TextV4, RoundTripMatchesBruteForce) {
  const auto docs = corpus(700, 3);
  TextV4WriteParams small_blocks;
  small_blocks.dictionary_block_terms = 16;
  auto b = build_and_open(setup_for(SearchSegmentRole::Base, {"color", "flag", "rank", "score"}), live_mutations(docs),
                          small_blocks);
  ASSERT_TRUE(b.opened);
  // Opening costs the probe and the footer.
  EXPECT_EQ(b.source->ranges_calls() + b.source->range_calls(), 2u);
  EXPECT_GT(b.opened->footer.dictionary_blocks.size(), 4u);
  auto common = lookup_term(*b.opened, "common");
  ASSERT_TRUE(common.has_value() && common->has_value());
  EXPECT_GT((*common)->live_df, 256u);
  EXPECT_GE((*common)->posting_blocks.size(), 3u);

  const auto stats = stats_of(docs);
  search::SearchWorkspacePool pool(1ull << 30);
  struct Case {
    const char* query;
    std::vector<NativeFilterClause> filters;
    size_t k;
  };
  const std::vector<Case> cases = {
      {"w1", {}, 10},
      {"w1 w2 w3 common", {}, 25},
      {"common", {}, 1000},
      {"\"w0 w1\"", {}, 50},
      {"w5 \"東京タワー\"", {}, 20},
      {"da*", {}, 30},
      {"w1* q*", {}, 40},
      {"common w0", {{"color", {str_v("red")}}}, 100},
      {"common", {{"color", {str_v("blue"), str_v("green")}}, {"rank", {int_v(-3), int_v(0), int_v(55)}}}, 100},
      {"common w2", {{"flag", {fv(NativeFilterValue::Payload(true))}}}, 1000},
      {"common", {{"score", {fv(NativeFilterValue::Payload(-1.0)), fv(NativeFilterValue::Payload(0.0))}}}, 1000},
      {"common", {{"absent_property", {str_v("x")}}}, 7},
      {"common", {{"color", {str_v("purple")}}}, 7},
      {"nothing_here", {}, 10},
  };
  for (const auto& c : cases) {
    const auto q = text::text_query_terms(c.query);
    auto got = exact_search(*b.opened, q, c.filters, stats, c.k, pool, nullptr);
    ASSERT_TRUE(got.has_value()) << c.query << ": " << got.error().to_string();
    const auto want = brute_force(docs, q, c.filters, stats, c.k);
    ASSERT_EQ(got->hits.size(), want.size()) << c.query;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got->hits[i], want[i]) << c.query << " hit " << i;
    }
    EXPECT_LE(got->peak_modeled_bytes, got->reserved_bytes);
  }
  EXPECT_EQ(pool.free_bytes(), pool.capacity_bytes());
}

TEST(TextV4, FilterSetsEqualTheModel) {
  // 6,400 documents: 100 bitmap words decide sparse against dense.
  std::vector<Doc> docs;
  for (size_t i = 0; i < 6400; ++i) {
    Doc d{id(i + 1), 1, {"t"}, {}};
    if (i < 99) d.filters.push_back({"few", int_v(1)});
    if (i < 100) d.filters.push_back({"hundred", int_v(1)});
    d.filters.push_back({"mod", int_v(static_cast<int64_t>(i % 7))});
    docs.push_back(std::move(d));
  }
  auto b = build_and_open(setup_for(SearchSegmentRole::Base, {"few", "hundred", "mod"}), live_mutations(docs));
  ASSERT_TRUE(b.opened);
  auto set_of = [&](std::vector<NativeFilterClause> clauses) {
    auto r = query_filter_bitmap(*b.opened, clauses, nullptr);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r->first;
  };
  auto model = [&](const std::vector<NativeFilterClause>& clauses) {
    std::vector<uint64_t> out;
    for (size_t i = 0; i < docs.size(); ++i) {
      if (passes(docs[i], clauses)) out.push_back(i);
    }
    return out;
  };
  auto members = [&](const TextV4FilterSet& s) {
    std::vector<uint64_t> out;
    for (uint64_t i = 0; i < docs.size(); ++i) {
      if (s.passes(i)) out.push_back(i);
    }
    return out;
  };
  using K = TextV4FilterSet::Kind;
  EXPECT_EQ(set_of({{"missing", {int_v(1)}}}).kind, K::None);
  const std::vector<NativeFilterClause> few{{"few", {int_v(1)}}};
  const std::vector<NativeFilterClause> hundred{{"hundred", {int_v(1)}}};
  EXPECT_EQ(set_of(few).kind, K::Sparse);
  EXPECT_EQ(members(set_of(few)), model(few));
  auto h = set_of(hundred);
  EXPECT_EQ(h.kind, K::Dense);
  EXPECT_EQ(h.bitmap.size(), 800u);
  EXPECT_EQ(members(h), model(hundred));
  const std::vector<NativeFilterClause> mods{{"mod", {int_v(2), int_v(5), int_v(40)}}, {"hundred", {int_v(1)}}};
  EXPECT_EQ(members(set_of(mods)), model(mods));
  const std::vector<NativeFilterClause> none{{"mod", {int_v(40)}}};
  auto empty = set_of(none);
  EXPECT_EQ(empty.kind, K::Sparse);
  EXPECT_TRUE(empty.ordinals.empty());
  const std::vector<NativeFilterClause> disjoint{{"mod", {int_v(1)}}, {"mod", {int_v(2)}}};
  EXPECT_TRUE(members(set_of(disjoint)).empty());
  // The segment stores "mod" values densely and "few" sparsely.
  const auto& dir = b.opened->footer.filter_properties;
  ASSERT_EQ(dir.size(), 3u);
  EXPECT_EQ(dir[0].values[0].encoding, search::FilterPostingEncoding::Sparse);
  EXPECT_EQ(dir[2].values[0].encoding, search::FilterPostingEncoding::Dense);
}

TEST(TextV4, DistinctValueCapLeavesThePropertyOut) {
  for (size_t distinct : {4096u, 4097u}) {
    std::vector<Doc> docs;
    for (size_t i = 0; i < distinct; ++i) docs.push_back({id(i + 1), 1, {"t"}, {{"title", int_v(static_cast<int64_t>(i))}, {"kind", int_v(1)}}});
    auto w = write_segment(setup_for(SearchSegmentRole::Base, {"kind", "title"}), live_mutations(docs));
    ASSERT_TRUE(w.has_value() && w->has_value());
    const auto& props = (*w)->segment.complete_filter_properties;
    if (distinct == 4096) {
      EXPECT_EQ(props, (std::vector<std::string>{"kind", "title"}));
    } else {
      EXPECT_EQ(props, (std::vector<std::string>{"kind"}));
    }
  }
}

TEST(TextV4, DeltaSegments) {
  // Only deletions: an empty document table and negative frequencies.
  std::vector<TextV4SegmentEntry> deletions{{id(1), 9, std::nullopt}, {id(2), 9, std::nullopt}};
  auto setup = setup_for(SearchSegmentRole::Delta);
  setup.document_delta = -2;
  setup.total_length_delta = -7;
  setup.term_df_deltas = {{"gone", -2}, {"kept", 0}};
  auto b = build_and_open(setup, deletions);
  ASSERT_TRUE(b.opened);
  EXPECT_EQ(b.opened->footer.document_table.count, 0u);
  EXPECT_EQ(b.opened->footer.postings_region.length, 0u);
  EXPECT_EQ(b.segment.suppress_count, 2u);
  auto gone = lookup_term(*b.opened, "gone");
  ASSERT_TRUE(gone.has_value() && gone->has_value());
  EXPECT_EQ((*gone)->delta_df, -2);
  EXPECT_EQ((*gone)->live_df, 0u);
  EXPECT_FALSE(lookup_term(*b.opened, "kept")->has_value());
  GlobalBm25Statistics stats{10, 50, {{"gone", 1}}};
  search::SearchWorkspacePool pool(1 << 20);
  EXPECT_TRUE(exact_search(*b.opened, text::text_query_terms("gone"), {}, stats, 5, pool, nullptr)->hits.empty());

  // A base segment refuses what a delta carries.
  auto base = setup_for(SearchSegmentRole::Base);
  auto refused = write_segment(base, deletions);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "precondition failed: text v4 base segment cannot suppress a node");
  EXPECT_EQ(segment_statistics(false, -3, 0).error().to_string(),
            "invariant violation: text v4 base document count is negative or exceeds u64");
  EXPECT_EQ(segment_statistics(true, -3, 0).value(),
            (SearchSegmentStats{SearchSegmentStats::Text{SearchStatCount{SearchStatCount::Delta{-3}},
                                                         SearchStatCount{SearchStatCount::Delta{0}}, 0}}));
  EXPECT_FALSE(write_segment(setup, {})->has_value());
}

TEST(TextV4, SearchEdges) {
  std::vector<Doc> docs;
  for (size_t i = 0; i < 4; ++i) docs.push_back({id(i + 1), 1, {"same", "words"}, {}});
  auto b = build_and_open(setup_for(SearchSegmentRole::Base), live_mutations(docs));
  ASSERT_TRUE(b.opened);
  const auto stats = stats_of(docs);
  search::SearchWorkspacePool empty_pool(0);
  // k = 0 reserves nothing; k = 1 must reserve.
  auto none = exact_search(*b.opened, text::text_query_terms("same"), {}, stats, 0, empty_pool, nullptr);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->hits.empty());
  EXPECT_EQ(exact_search(*b.opened, text::text_query_terms("same"), {}, stats, 1, empty_pool, nullptr).error().kind(),
            StorageError::Kind::QueryWorkspaceExceeded);
  search::SearchWorkspacePool pool(1 << 24);
  // Equal scores: the smaller ordinal wins; df = N still scores above 0.
  auto one = exact_search(*b.opened, text::text_query_terms("same"), {}, stats, 1, pool, nullptr);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->hits.size(), 1u);
  EXPECT_EQ(one->hits[0].node_id, id(1));
  EXPECT_GT(one->hits[0].score, 0.0);
  // A phrase token absent from the segment empties the result.
  EXPECT_TRUE(exact_search(*b.opened, text::text_query_terms("same \"words absent\""), {}, stats, 5, pool, nullptr)
                  ->hits.empty());
  GlobalBm25Statistics zero{0, 0, {}};
  EXPECT_EQ(exact_search(*b.opened, text::text_query_terms("same"), {}, zero, 1, pool, nullptr).error().to_string(),
            "invariant violation: global BM25 statistics are inconsistent");
  GlobalBm25Statistics missing{4, 8, {{"words", 4}}};
  EXPECT_EQ(exact_search(*b.opened, text::text_query_terms("same"), {}, missing, 1, pool, nullptr).error().to_string(),
            "invariant violation: global BM25 statistics omit query term same");
}

TEST(TextV4, DeadlineFiresAtMultiplesOf1024Documents) {
  for (size_t n : {1023u, 1024u}) {
    std::vector<Doc> docs;
    for (size_t i = 0; i < n; ++i) docs.push_back({id(i + 1), 1, {"x"}, {}});
    auto b = build_and_open(setup_for(SearchSegmentRole::Base), live_mutations(docs));
    ASSERT_TRUE(b.opened);
    runtime::QueryContext ctx;
    ctx.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    search::SearchWorkspacePool pool(1 << 26);
    auto r = exact_search(*b.opened, text::text_query_terms("x"), {}, stats_of(docs), 3, pool, &ctx);
    if (n == 1023) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), StorageError::Kind::Timeout);
    }
  }
}

TEST(TextV4, TermLookupAndPrefixExpansion) {
  std::vector<Doc> docs;
  std::vector<std::string> words = {"aa", "ab", "abc", "abd", "abz", "b", "c"};
  for (int i = 0; i < 80; ++i) words.push_back(fmt::format("pre{:03}", i));
  for (size_t i = 0; i < words.size(); ++i) docs.push_back({id(i + 1), 1, {words[i]}, {}});
  TextV4WriteParams params;
  params.dictionary_block_terms = 3;  // ["aa".."abc"], ["abd".."b"], ...
  auto b = build_and_open(setup_for(SearchSegmentRole::Base), live_mutations(docs), params);
  ASSERT_TRUE(b.opened);
  b.source->reset_counts();
  EXPECT_FALSE(lookup_term(*b.opened, "a")->has_value());   // before the first block
  EXPECT_FALSE(lookup_term(*b.opened, "zz")->has_value());  // after the last
  EXPECT_FALSE(lookup_term(*b.opened, "abcz")->has_value());  // between two blocks
  EXPECT_EQ(b.source->range_calls(), 0u);
  EXPECT_FALSE(lookup_term(*b.opened, "aab")->has_value());  // inside a block's range
  EXPECT_EQ(b.source->range_calls(), 1u);
  EXPECT_EQ(expand_prefix(*b.opened, "ab").value(), (std::vector<std::string>{"ab", "abc", "abd", "abz"}));
  EXPECT_EQ(expand_prefix(*b.opened, "pre").value().size(), 64u);
  EXPECT_EQ(expand_prefix(*b.opened, "pre").value().back(), "pre063");
  b.source->reset_counts();
  EXPECT_TRUE(expand_prefix(*b.opened, "zz").value().empty());
  EXPECT_EQ(b.source->range_calls(), 0u);
  EXPECT_EQ(dictionary_block_step(*b.opened, 99).error().to_string(),
            fmt::format("invariant violation: text v4 dictionary block 99 leaves the {}-block directory",
                        b.opened->footer.dictionary_blocks.size()));
}

TEST(TextV4, BlockMaxWindow) {
  auto cursor = [](std::vector<std::pair<uint64_t, uint64_t>> spans, std::vector<double> bounds) {
    TextV4Cursor c;
    for (auto [first, last] : spans) {
      TextV4PostingBlockRef b;
      b.first_ordinal = first;
      b.last_ordinal = last;
      c.blocks.push_back(b);
    }
    c.upper_bounds = std::move(bounds);
    return c;
  };
  uint64_t skipped = 0;
  std::vector<TextV4Cursor> cs{cursor({{0, 10}, {11, 20}}, {1.0, 1.0}), cursor({{5, 15}}, {2.0})};
  // Bound 3.0 equal to θ: evaluated, nothing skipped.
  EXPECT_EQ(block_max_window(cs, true, 3.0, skipped).value(), false);
  EXPECT_EQ(block_max_window(cs, false, 5.0, skipped).value(), false);
  // Below θ: every block ending at or before 10 is skipped; the second
  // cursor's block straddles the window end and is entered past it.
  EXPECT_EQ(block_max_window(cs, true, 3.5, skipped).value(), true);
  EXPECT_EQ(skipped, 1u);
  EXPECT_EQ(cs[0].next_block, 1u);
  EXPECT_FALSE(cs[0].skip_floor.has_value());
  EXPECT_EQ(cs[1].next_block, 0u);
  EXPECT_EQ(cs[1].skip_floor, 10u);
  std::vector<TextV4Cursor> lost{cursor({{0, 10}}, {})};
  EXPECT_EQ(block_max_window(lost, true, 1.0, skipped).error().to_string(),
            "invariant violation: text v4 block-max cursor lost an authenticated upper bound");
}

// Rewrites the footer CRC in the trailer after a footer byte was changed.
void fix_footer_crc(std::string& obj) {
  uint64_t len;
  std::memcpy(&len, obj.data() + obj.size() - 12, 8);
  const uint32_t crc = checksum::crc32(std::string_view(obj).substr(obj.size() - 20 - len, len));
  std::memcpy(obj.data() + obj.size() - 4, &crc, 4);
}

TEST(TextV4, SingleByteCorruptions) {
  const auto docs = corpus(300, 11);
  auto w = write_segment(setup_for(SearchSegmentRole::Base, {"color"}), live_mutations(docs));
  ASSERT_TRUE(w.has_value() && w->has_value());
  const std::string good = (*w)->object;
  const SearchSegmentRef seg = (*w)->segment;
  auto src = std::make_shared<MemoryRangeSource>(good);
  auto opened = open_segment(src, good.size(), text_state(), seg);
  ASSERT_TRUE(opened.has_value());
  const auto& f = (*opened)->footer;
  const uint64_t footer_start = (*opened)->footer_start;
  const auto& dict0 = f.dictionary_blocks[0].block;
  auto term0 = lookup_term(**opened, f.dictionary_blocks[0].first_term).value().value();
  const auto& post0 = term0.posting_blocks[0].block;
  const auto& filt0 = f.filter_properties[0].values[0].block;

  // Opens the damaged object and runs a query that touches every region.
  auto run = [&](std::string obj) -> std::string {
    auto s = std::make_shared<MemoryRangeSource>(std::move(obj));
    auto seg_open = open_segment(s, s->bytes().size(), text_state(), seg);
    if (!seg_open) return seg_open.error().to_string();
    search::SearchWorkspacePool pool(1ull << 30);
    const std::vector<NativeFilterClause> clauses{{"color", {f.filter_properties[0].values[0].value}}};
    auto q = text::text_query_terms(term0.term);
    auto r = exact_search(**seg_open, q, {}, stats_of(docs), 1000, pool, nullptr);
    if (!r) return r.error().to_string();
    auto filter = query_filter_bitmap(**seg_open, clauses, nullptr);
    if (!filter) return filter.error().to_string();
    auto v = search_delta::read_version_header(s, f.wire.version_table);
    if (!v) return v.error().to_string();
    auto scrub = search_delta::scrub_version_pages(*v);
    return scrub ? "ok" : scrub.error().to_string();
  };
  EXPECT_EQ(run(good), "ok");
  struct Case {
    const char* name;
    size_t at;
    bool fix_crc;
    std::string want;
  };
  const std::string p = "invariant violation: ";
  const size_t trailer = good.size() - 20;
  // Byte 2 of the encoded footer is the first byte of the wire footer version.
  const std::vector<Case> cases = {
      {"magic", 0, false, p + "text v4 magic/trailer range probes are malformed"},
      {"trailer magic", trailer + 3, false, p + "text v4 trailer magic/length mismatch"},
      {"footer length", trailer + 15, false, p + "text v4 footer length is invalid"},
      {"footer crc", trailer + 17, false, p + "text v4 footer checksum mismatch"},
      {"footer byte", footer_start + 5, false, p + "text v4 footer checksum mismatch"},
      {"footer version", footer_start, true, p + "text v4 footer version/generation kind is unsupported"},
      {"wire version", footer_start + 2, true, p + "search segment wire footer disagrees with manifest lineage"},
      {"dictionary block", dict0.offset + 3, false, p + "text v4 dictionary block compressed checksum mismatch"},
      {"posting block", post0.offset + 3, false, p + "text v4 posting block compressed checksum mismatch"},
      {"filter block", filt0.offset + 1, false, p + "text v4 filter posting block compressed checksum mismatch"},
      {"document reserved", f.document_table.offset + 40 * term0.posting_blocks[0].first_ordinal + 37, false, p + "text v4 document record is malformed"},
      {"version header", 8 + 30, false, p + "search version table header checksum mismatch"},
      {"version record", 8 + 160 + 20, false, p + "search version page length/checksum mismatch"},
  };
  for (const auto& c : cases) {
    std::string bad = good;
    bad[c.at] = static_cast<char>(bad[c.at] ^ 0x5a);
    if (c.fix_crc) fix_footer_crc(bad);
    EXPECT_EQ(run(bad), c.want) << c.name;
  }
  // The statistics in the manifest must agree with the footer.
  SearchSegmentRef other = seg;
  other.content_xxh3 ^= 1;
  EXPECT_EQ(open_segment(src, good.size(), text_state(), other).error().to_string(),
            p + "search segment wire footer disagrees with manifest lineage");
}

TEST(TextV4, FormatPieces) {
  // Sparse ordinals 3, 4, 200 and the non-canonical form of the same gap.
  std::string sparse;
  append_varint(sparse, 3);
  append_varint(sparse, 1);
  append_varint(sparse, 196);
  EXPECT_EQ(sparse, std::string("\x03\x01\xc4\x01", 4));
  auto ok = decode_filter_posting(sparse, 3, search::FilterPostingEncoding::Sparse, 201);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->ordinals, (std::vector<uint64_t>{3, 4, 200}));
  const std::string p = "invariant violation: ";
  auto err = [](auto r) { return r.has_value() ? std::string("ok") : r.error().to_string(); };
  using E = search::FilterPostingEncoding;
  EXPECT_EQ(err(decode_filter_posting(std::string("\x03\x01\xc4\x81\x00", 5), 3, E::Sparse, 201)),
            p + "text v4 sparse varint is not canonical");
  EXPECT_EQ(err(decode_filter_posting(std::string("\x05\x00", 2), 2, E::Sparse, 10)),
            p + "text v4 sparse filter ordinals are not increasing");
  EXPECT_EQ(err(decode_filter_posting(std::string("\x0a", 1), 1, E::Sparse, 10)),
            p + "text v4 sparse filter ordinal leaves document table");
  EXPECT_EQ(err(decode_filter_posting(std::string("\x01\x01", 2), 1, E::Sparse, 10)),
            p + "text v4 sparse filter posting has trailing bytes");
  EXPECT_EQ(err(decode_filter_posting(std::string("\x81", 1), 1, E::Sparse, 10)), p + "text v4 sparse varint is truncated");
  EXPECT_EQ(err(decode_filter_posting(std::string(9, '\xff') + "\x02", 1, E::Sparse, 10)),
            p + "text v4 sparse varint overflows");
  EXPECT_EQ(err(decode_filter_posting(std::string(9, '\xff') + "\x81\x00", 1, E::Sparse, 10)),
            p + "text v4 sparse varint is too long");
  // A dense posting over 65 documents is 16 bytes; bit 65 is past the end.
  std::string dense(16, '\0');
  dense[0] = 1;
  dense[8] = 2;
  EXPECT_EQ(err(decode_filter_posting(dense, 2, E::Dense, 65)),
            p + "text v4 dense filter bitmap/cardinality is inconsistent");
  dense[8] = 1;
  EXPECT_EQ(err(decode_filter_posting(dense, 2, E::Dense, 65)), "ok");
  EXPECT_EQ(err(decode_filter_posting(dense.substr(8), 2, E::Dense, 65)),
            p + "text v4 dense filter bitmap length is inconsistent");

  TextV4BlockRef ref;
  ref.stored_len = 1;
  ref.raw_len = 536870912;
  ref.xxh3 = 1;
  EXPECT_TRUE(check_block_limits(ref).has_value());
  for (auto mutate : std::vector<std::function<void(TextV4BlockRef&)>>{
           [](TextV4BlockRef& r) { r.raw_len = 536870913; }, [](TextV4BlockRef& r) { r.stored_len = 268435457; },
           [](TextV4BlockRef& r) { r.xxh3 = 0; }}) {
    TextV4BlockRef bad = ref;
    mutate(bad);
    EXPECT_EQ(err(check_block_limits(bad)), p + "text v4 block reference exceeds wire limits");
  }
  // An over-long frame reports raw_len + 1.
  auto [stored, block] = compress_block("abcdef", 3, 0).value();
  TextV4BlockRef shorter = block;
  shorter.raw_len = 4;
  EXPECT_EQ(err(fetch_block(stored, shorter, "posting block")),
            p + "text v4 posting block range returned 5 bytes, expected 4");
  EXPECT_EQ(fetch_block(stored, block, "posting block").value(), "abcdef");
  // A frame cut short fails, and leaves nothing behind for the next block
  // this thread decodes.
  const std::string cut = stored.substr(0, stored.size() - 3);
  TextV4BlockRef cut_ref = block;
  cut_ref.stored_len = static_cast<uint32_t>(cut.size());
  cut_ref.crc32 = checksum::crc32(cut);
  EXPECT_NE(err(fetch_block(cut, cut_ref, "posting block")), "ok");
  EXPECT_EQ(fetch_block(stored, block, "posting block").value(), "abcdef");

  // Trailer and footer limits.
  EXPECT_EQ(err(decode_footer_bytes({})), p + "text v4 footer length is invalid");
  std::vector<uint8_t> junk{1, 0, 0};
  EXPECT_EQ(err(decode_footer_bytes(junk)).substr(0, p.size() + 30), p + "text v4 footer decode failed: ");
}

// Scoring needs the term frequency only: a block decoded without positions
// keeps it, and is checked just as fully.
TEST(TextV4, PostingBlocksDecodeWithOrWithoutPositions) {
  auto posting = [](uint64_t ordinal, uint32_t length, std::vector<uint32_t> positions) {
    TextV4Posting p;
    p.ordinal = ordinal;
    p.document_length = length;
    p.positions = std::move(positions);
    return p;
  };
  const std::vector<TextV4Posting> postings = {posting(3, 5, {0, 4}), posting(9, 2, {1})};
  TextV4PostingBlockRef ref;
  ref.first_ordinal = 3;
  ref.last_ordinal = 9;
  ref.document_count = 2;
  ref.max_term_frequency = 2;
  ref.min_document_length = 2;
  auto unordered = postings;
  unordered[0].positions = {4, 0};
  for (bool keep : {true, false}) {
    auto got = decode_posting_block(encode_posting_block(postings), ref, keep);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_EQ(got->size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ((*got)[i].ordinal, postings[i].ordinal);
      EXPECT_EQ((*got)[i].document_length, postings[i].document_length);
      EXPECT_EQ((*got)[i].term_frequency, postings[i].positions.size());
      EXPECT_EQ((*got)[i].positions, keep ? postings[i].positions : std::vector<uint32_t>{});
    }
    auto bad = decode_posting_block(encode_posting_block(unordered), ref, keep);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().to_string(), "invariant violation: text v4 posting positions are inconsistent");
  }
}

TEST(TextV4, NativeFilterValueOrderAndWireForm) {
  using P = NativeFilterValue::Payload;
  std::vector<NativeFilterValue> ordered = {
      fv(P(false)), fv(P(true)), int_v(-5), int_v(3), fv(P(0.0)), fv(P(1.0)), fv(P(2.0)), fv(P(-1.0)), fv(P(-2.0)),
      str_v(""), str_v("a"), str_v("ab"), str_v("b"),
      fv(P(std::in_place_type<std::vector<uint8_t>>, std::vector<uint8_t>{0x01})),
      fv(P(std::in_place_type<NativeFilterValue::Date>, NativeFilterValue::Date{-1})),
      fv(P(std::in_place_type<NativeFilterValue::Date>, NativeFilterValue::Date{2})),
      fv(P(std::in_place_type<NativeFilterValue::DateTime>, NativeFilterValue::DateTime{-9}))};
  for (size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_TRUE(NativeFilterValue::less(ordered[i], ordered[i + 1])) << i;
    EXPECT_LT(ordered[i].ordered_key(), ordered[i + 1].ordered_key()) << i;
  }
  for (const auto& v : ordered) {
    auto from_key = NativeFilterValue::from_ordered_key(v.ordered_key());
    ASSERT_TRUE(from_key.has_value());
    EXPECT_EQ(NativeFilterValue::compare(*from_key, v), 0);
    byte_codec::ByteWriter w;
    v.encode(w);
    EXPECT_EQ(w.size(), v.encoded_size());
    byte_codec::ByteReader r(w.view());
    auto back = NativeFilterValue::decode(r);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(NativeFilterValue::compare(*back, v), 0);
    EXPECT_TRUE(r.at_end());
  }
  EXPECT_EQ(NativeFilterValue::from_ordered_key("").error(), "vector filter value is empty");
  EXPECT_EQ(NativeFilterValue::from_ordered_key(std::string("\0\2", 2)).error(),
            "vector filter value has an invalid ordered encoding");
  EXPECT_EQ(NativeFilterValue::from_ordered_key(std::string("\7", 1)).error(),
            "vector filter value has an invalid ordered encoding");
  EXPECT_EQ(NativeFilterValue::from_ordered_key(std::string("\1\0", 2)).error(),
            "vector filter value has an invalid ordered encoding");
  EXPECT_TRUE(NativeFilterValue::from_ordered_key(std::string("\3", 1)).has_value());  // empty string
  byte_codec::ByteWriter bad;
  bad.u32(7);
  byte_codec::ByteReader r(bad.view());
  EXPECT_FALSE(NativeFilterValue::decode(r).has_value());
  search::SearchBlockRef block;
  byte_codec::ByteWriter bw;
  block.encode(bw);
  EXPECT_EQ(bw.size(), 28u);
}


}  // namespace
}  // namespace velk::text_v4
