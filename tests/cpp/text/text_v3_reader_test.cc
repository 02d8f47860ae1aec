// Opening text v3 objects by ranges and decoding them whole.

#include <gtest/gtest.h>

#include "storage/store/testing/range_sources.h"
#include "text_v3_fixture.h"

namespace velk::text_v3::testing {
namespace {

using velk::testing::MemoryRangeSource;

std::shared_ptr<MemoryRangeSource> source_of(std::string bytes) {
  return std::make_shared<MemoryRangeSource>(std::move(bytes));
}

StorageResult<std::shared_ptr<const TextV3Reader>> open(const std::string& bytes) {
  return open_ranged(source_of(bytes), bytes.size());
}

// Everything a query could fetch through an opened reader, decoded with the
// block primitives.
Reference read_through(const TextV3Reader& reader) {
  Reference out;
  const Footer& f = reader.footer;
  auto table = reader.source->read_range(8, 8 + f.document_table_len);
  EXPECT_TRUE(table.has_value());
  for (uint32_t i = 0; i < f.document_count; ++i) {
    const auto* e = reinterpret_cast<const uint8_t*>(table->data()) + 20 * i;
    out.node_ids.push_back(NodeId::from_bytes(std::span<const uint8_t, 16>(e, 16)));
    out.lengths.push_back(byte_codec::load_u32_le(e + 16));
  }
  out.total_tokens = f.total_tokens;
  const auto fetch = [&](std::string_view kind, const BlockRef& b) {
    auto stored = reader.source->read_range(b.offset, b.offset + b.stored_len);
    EXPECT_TRUE(stored.has_value());
    auto raw = decode_block(kind, stored->view(), b);
    EXPECT_TRUE(raw.has_value()) << invariant_of(raw);
    return raw.value_or("");
  };
  for (const auto& dir : f.dictionary_blocks) {
    auto entries = decode_dictionary_block(fetch("dictionary", dir.block));
    EXPECT_TRUE(entries.has_value()) << invariant_of(entries);
    EXPECT_EQ(invariant_of(check_dictionary_block(*entries, dir, f.document_count, reader.footer_offset)), "<ok>");
    for (const auto& e : *entries) {
      auto& list = out.terms[e.term];
      for (const auto& p : e.posting_blocks) {
        auto records = decode_posting_block(fetch("posting", p.block), f.document_count);
        EXPECT_TRUE(records.has_value()) << invariant_of(records);
        EXPECT_EQ(invariant_of(check_posting_block(*records, p)), "<ok>");
        for (auto& r : *records) list.push_back({r.ordinal, r.term_frequency, r.positions});
      }
      EXPECT_EQ(list.size(), e.document_frequency) << e.term;
    }
  }
  return out;
}

void expect_same(const DecodedTextV3& got, const Reference& want) {
  EXPECT_EQ(got.node_ids, want.node_ids);
  EXPECT_EQ(got.document_lengths, want.lengths);
  EXPECT_EQ(got.footer.total_tokens, want.total_tokens);
  ASSERT_EQ(got.terms.size(), want.terms.size());
  auto it = want.terms.begin();
  for (const auto& [term, postings] : got.terms) {
    EXPECT_EQ(term, it->first);
    EXPECT_EQ(postings, it->second) << term;
    ++it;
  }
}

TEST(TextV3Reader, RandomCorporaRoundTrip) {
  struct Case {
    uint32_t seed;
    size_t docs;
    size_t vocabulary;
  };
  // 128 and 129 distinct terms sit on the dictionary block edge; the large
  // corpora give terms with hundreds of postings.
  for (const auto& c : std::vector<Case>{{1, 3, 4}, {2, 200, 128}, {3, 200, 129}, {4, 900, 400}, {5, 60, 2000}}) {
    const auto docs = random_corpus(c.seed, c.docs, c.vocabulary);
    const Reference ref = reference_of(docs);
    const Encoded enc = encode(docs);
    auto whole = decode_whole(enc.bytes);
    ASSERT_TRUE(whole.has_value()) << c.seed << ": " << invariant_of(whole);
    expect_same(*whole, ref);
    EXPECT_EQ(whole->footer, enc.footer);

    auto source = source_of(enc.bytes);
    auto reader = open_ranged(source, enc.bytes.size());
    ASSERT_TRUE(reader.has_value()) << c.seed << ": " << invariant_of(reader);
    EXPECT_EQ(source->ranges_calls() + source->range_calls(), 2u) << "open reads the probe, then the footer";
    EXPECT_EQ((*reader)->footer, enc.footer);
    EXPECT_EQ((*reader)->footer_offset, enc.footer_offset);
    const Reference via_ranges = read_through(**reader);
    EXPECT_EQ(via_ranges.node_ids, ref.node_ids);
    EXPECT_EQ(via_ranges.lengths, ref.lengths);
    EXPECT_EQ(via_ranges.terms, ref.terms);
  }
}

TEST(TextV3Reader, PostingBlockEdges) {
  // A term in 256 documents fills one block exactly; one in 257 needs two.
  std::vector<Doc> docs;
  for (uint64_t i = 0; i < 257; ++i) {
    Doc d{id(i), {"every"}};
    if (i < 256) d.tokens.push_back("most");
    if (i == 100) d.tokens = {"every", "most", "every", "rare"};
    docs.push_back(d);
  }
  const Encoded enc = encode(docs);
  auto whole = decode_whole(enc.bytes);
  ASSERT_TRUE(whole.has_value()) << invariant_of(whole);
  expect_same(*whole, reference_of(docs));
  ASSERT_EQ(enc.footer.dictionary_blocks.size(), 1u);
  auto reader = open(enc.bytes);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(read_through(**reader).terms, reference_of(docs).terms);
}

TEST(TextV3Reader, EmptyVocabularyIsValid) {
  const std::vector<Doc> docs = {{id(1), {}}, {id(2), {}}};
  const Encoded enc = encode(docs);
  EXPECT_TRUE(enc.footer.dictionary_blocks.empty());
  auto whole = decode_whole(enc.bytes);
  ASSERT_TRUE(whole.has_value()) << invariant_of(whole);
  EXPECT_TRUE(whole->terms.empty());
  EXPECT_EQ(whole->node_ids.size(), 2u);
  EXPECT_TRUE(open(enc.bytes).has_value());
}

// Objects whose frame (magic, trailer, footer position and bytes) is broken;
// both ways of opening report the same rule, except where the messages differ.
TEST(TextV3Reader, FrameFaults) {
  const Encoded enc = encode(random_corpus(7, 20, 30));
  const std::string& good = enc.bytes;
  const auto framed = [](std::string data, uint64_t footer_len, uint32_t crc) {
    return data + trailer(footer_len, crc);
  };
  std::string bad_trailer_magic = good;
  bad_trailer_magic[good.size() - 12] = 'X';
  std::string bad_crc = good;
  bad_crc[good.size() - 1] ^= 1;
  std::string bad_footer_byte = good;
  bad_footer_byte[enc.footer_offset] ^= 1;
  const std::string fb = footer_bytes(enc.footer) + "z";
  const std::string spare = good.substr(0, enc.footer_offset) + fb + trailer(fb.size(), checksum::crc32(fb));
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  struct Case {
    std::string name;
    std::string bytes;
    std::string ranged;
    std::string whole;  // same as ranged when empty
  };
  const std::vector<Case> cases = {
      {"27 bytes", std::string("VELKFT03") + std::string(19, '\0'), "text v3 body too short", ""},
      {"28 bytes, footer 9", framed("VELKFT03", 9, 0), "text v3 footer starts before the object", ""},
      {"28 bytes, footer 8", framed("VELKFT03", 8, 0), "text v3 footer overlaps the header", ""},
      {"footer reaches into the magic", framed("VELKFT03" + std::string(20, '\0'), 21, 0),
       "text v3 footer overlaps the header", ""},
      {"footer right after the magic", framed("VELKFT03" + std::string(20, '\0'), 20, 0),
       "text v3 footer checksum mismatch", ""},
      {"footer length 0", framed(good.substr(0, good.size() - 20), 0, 0), "text v3 footer length 0 is invalid",
       "text v3 footer length is invalid"},
      {"footer length 64 MiB + 1", framed(good.substr(0, good.size() - 20), 67108865, 0),
       "text v3 footer length 67108865 is invalid", "text v3 footer length is invalid"},
      {"trailer magic", bad_trailer_magic, "text v3 trailer magic mismatch", ""},
      {"magic", bad_magic, "text v3 magic mismatch", "<ok>"},
      {"footer checksum", bad_crc, "text v3 footer checksum mismatch", ""},
      {"footer bytes", bad_footer_byte, "text v3 footer checksum mismatch", ""},
      {"footer spare byte", spare, "text v3 footer decode failed: Slice had bytes remaining after deserialization", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invariant_of(open(c.bytes)), c.ranged) << c.name;
    EXPECT_EQ(invariant_of(decode_whole(c.bytes)), c.whole.empty() ? c.ranged : c.whole) << c.name;
  }
}

TEST(TextV3Reader, ProbeAnswersAreChecked) {
  const std::string header = "VELKFT03";
  const std::string tail = trailer(8, 0);
  struct Case {
    std::string name;
    std::vector<Bytes> probe;
    uint64_t size;
    std::string error;
  };
  const uint64_t max_footer = 67108864;
  const std::vector<Case> cases = {
      {"one buffer", {Bytes(header)}, 100, "text v3 range source returned the wrong probe count"},
      {"three buffers", {Bytes(header), Bytes(tail), Bytes(tail)}, 100,
       "text v3 range source returned the wrong probe count"},
      {"7-byte header", {Bytes(std::string("VELKFT0")), Bytes(tail)}, 100,
       "text v3 header range returned 7 bytes, expected 8"},
      {"short trailer", {Bytes(header), Bytes(tail.substr(1))}, 100,
       "text v3 trailer range returned 19 bytes, expected 20"},
      // The largest footer is accepted: the open goes on to read it.
      {"64 MiB footer", {Bytes(header), Bytes(trailer(max_footer, 0))}, max_footer + 28,
       "text v3 footer range returned 0 bytes, expected 67108864"},
  };
  for (const auto& c : cases) {
    auto src = std::make_shared<ScriptedSource>();
    src->probe = c.probe;
    EXPECT_EQ(invariant_of(open_ranged(src, c.size)), c.error) << c.name;
  }
}

TEST(TextV3Reader, FooterRules) {
  const Encoded enc = encode(random_corpus(11, 40, 300));
  ASSERT_GE(enc.footer.dictionary_blocks.size(), 2u);
  struct Case {
    std::string name;
    std::function<void(Footer&)> mutate;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"version", [](Footer& f) { f.format_version = 2; }, "text v3 footer version 2 is unsupported"},
      {"no documents", [](Footer& f) { f.document_count = 0; }, "text v3 non-empty object declares zero documents"},
      {"bounds", [](Footer& f) { std::swap(f.min_node_id, f.max_node_id); }, "text v3 NodeId bounds are reversed"},
      {"table offset", [](Footer& f) { f.document_table_offset = 9; },
       "text v3 document table must immediately follow the magic"},
      {"table length", [](Footer& f) { f.document_table_len += 1; }, "text v3 document table length 801, expected 800"},
      {"table past footer",
       [&](Footer& f) {
         f.document_count = static_cast<uint32_t>(enc.footer_offset);
         f.document_table_len = 20 * uint64_t{f.document_count};
       },
       "text v3 document table overlaps the footer"},
      {"empty vocabulary with blocks", [](Footer& f) { f.term_count = 0; },
       "text v3 empty vocabulary has dictionary blocks"},
      {"vocabulary without blocks", [](Footer& f) { f.dictionary_blocks.clear(); },
       "text v3 non-empty vocabulary has no dictionary"},
      {"touching directory entries",
       [](Footer& f) { f.dictionary_blocks[1].first_term = f.dictionary_blocks[0].last_term; },
       "text v3 dictionary directory is not strictly sorted"},
      {"empty first term", [](Footer& f) { f.dictionary_blocks[0].first_term.clear(); },
       "text v3 dictionary directory is not strictly sorted"},
      {"first above last", [](Footer& f) { f.dictionary_blocks[0].first_term = f.dictionary_blocks[0].last_term + "~"; },
       "text v3 dictionary directory is not strictly sorted"},
      {"dictionary lengths", [](Footer& f) { f.dictionary_blocks[0].block.stored_len = 0; },
       "text v3 dictionary block lengths are invalid"},
      {"dictionary past footer", [&](Footer& f) { f.dictionary_blocks.back().block.offset = enc.footer_offset; },
       "text v3 dictionary block is outside the data section"},
      {"dictionary blocks swapped",
       [](Footer& f) { std::swap(f.dictionary_blocks[0].block, f.dictionary_blocks[1].block); },
       "text v3 dictionary blocks overlap or are out of order"},
      {"dictionary inside the table", [](Footer& f) { f.dictionary_blocks[0].block.offset = 8; },
       "text v3 dictionary blocks overlap or are out of order"},
  };
  for (const auto& c : cases) {
    Footer f = enc.footer;
    c.mutate(f);
    const std::string bytes = with_footer(enc, f);
    EXPECT_EQ(invariant_of(open(bytes)), c.error) << c.name;
    EXPECT_EQ(invariant_of(decode_whole(bytes)), c.error) << c.name;
  }
}

// Rules that only the whole decode can see, and broken blocks it meets.
TEST(TextV3Reader, WholeDecodeFaults) {
  auto docs = random_corpus(13, 30, 20);
  const Encoded base = encode(docs);
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  std::vector<Case> cases;
  {
    auto swapped = docs;
    std::swap(swapped[3].id, swapped[4].id);
    cases.push_back({"table order", encode(swapped).bytes, "text v3 document table is not strictly sorted by NodeId"});
  }
  {
    Footer f = base.footer;
    f.term_count += 1;
    cases.push_back({"term count", with_footer(base, f),
                     fmt::format("text v3 footer declares {} terms, decoded {}", f.term_count, f.term_count - 1)});
  }
  {
    // A document's length in the table no longer matches its postings.
    const auto lengths = reference_of(docs).lengths;
    const size_t ordinal = std::find_if(lengths.begin(), lengths.end(), [](uint32_t n) { return n > 0; }) - lengths.begin();
    std::string bytes = base.bytes;
    bytes[8 + 20 * ordinal + 16] ^= 0x40;
    cases.push_back({"length mismatch", bytes,
                     fmt::format("text v3 posting document length mismatch for ordinal {}", ordinal)});
  }
  {
    EncodeOptions o;
    o.on_entry = [](TermEntry& e) {
      if (e.term == "w2") e.document_frequency += 1;
    };
    cases.push_back({"df above postings", encode(docs, o).bytes, "text v3 term w2 has invalid document frequency/order"});
  }
  {
    std::string bytes = base.bytes;
    bytes[base.footer.dictionary_blocks[0].block.offset] ^= 1;
    cases.push_back({"dictionary block damaged", bytes, "text v3 dictionary block checksum mismatch"});
  }
  {
    EncodeOptions o;
    o.dictionary_terms = 129;
    auto many = random_corpus(17, 400, 160);
    cases.push_back({"129 terms in a block", encode(many, o).bytes, "text v3 dictionary block entry count is invalid"});
  }
  {
    EncodeOptions o;
    o.posting_block = 257;
    // Declared within one block, so only the payload shows the excess.
    o.on_entry = [](TermEntry& e) { e.document_frequency = 256; };
    std::vector<Doc> wide;
    for (uint64_t i = 0; i < 257; ++i) wide.push_back({id(i), {"all"}});
    cases.push_back({"257 records in a block", encode(wide, o).bytes,
                     "text v3 posting block has 257 records, limit is 256"});
  }
  for (const auto& c : cases) EXPECT_EQ(invariant_of(decode_whole(c.bytes)), c.error) << c.name;
}

}  // namespace
}  // namespace velk::text_v3::testing
