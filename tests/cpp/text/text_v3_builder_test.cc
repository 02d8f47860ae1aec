// Building text v3 objects out of core and reading them back with the v3 reader.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "storage/record/value.h"
#include "storage/search/index_build_config.h"
#include "storage/search/spool_io.h"
#include "storage/search/text_v3_assembler.h"
#include "storage/search/text_v3_builder.h"
#include "storage/search/text_v3_search.h"
#include "storage/store/testing/range_sources.h"
#include "storage/text/tokenize.h"
#include "text_v3_fixture.h"

namespace velk::text_v3::testing {
namespace {

TextIndexDescriptor index_of(std::vector<std::string> properties = {"title", "body"}) {
  return TextIndexDescriptor{"idx", "Doc", std::move(properties)};
}

EnvLookup env(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

TextV3ExternalBuilder make(uint64_t budget, const LabelDict& labels = {}) {
  auto b = TextV3ExternalBuilder::create(index_of(), labels, budget, env({}));
  EXPECT_TRUE(b.has_value()) << b.error().to_string();
  return std::move(*b);
}

StorageResult<void> push_text(TextV3ExternalBuilder& b, const NodeId& node, std::string text) {
  return b.push(node, {}, PropertyMap{{"body", Value::str(std::move(text))}}, "Doc");
}

std::string read_all(TextV3BuildOutput& out) {
  std::string bytes(out.length, '\0');
  EXPECT_TRUE(search::read_exact(out.file.fd(), {reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()}));
  return bytes;
}

std::string text_of(const Doc& d) {
  std::string text;
  for (const auto& t : d.tokens) text += t + ", ";
  return text;
}

struct Built {
  std::string bytes;
  TextV3BuildOutput out;
  std::vector<bool> slots_before_finish;
};

// Builds a corpus; the documents' tokens become what the tokeniser makes of
// their text, so the reference index is the one the object must hold.
Built build(std::vector<Doc>& docs, uint64_t budget) {
  auto b = make(budget);
  for (auto& d : docs) {
    const std::string text = text_of(d);
    d.tokens = text::tokenize(text);
    auto r = push_text(b, d.id, text);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
  }
  Built built{std::string(), TextV3BuildOutput{}, b.occurrences().slots()};
  auto out = finish_text_v3(std::move(b));
  EXPECT_TRUE(out.has_value() && out->has_value()) << (out ? "no object" : out.error().to_string());
  built.out = std::move(**out);
  built.bytes = read_all(built.out);
  return built;
}

TEST(TextV3Builder, RandomCorporaReadBackAsTheReference) {
  struct Case {
    uint32_t seed;
    size_t docs;
    size_t vocabulary;
    uint64_t budget;
  };
  // 128 and 129 terms sit on a dictionary block edge; a 4 KiB budget spills
  // every few documents, 64 MiB never.
  for (const auto& c : std::vector<Case>{{1, 3, 4, 4096},
                                         {2, 200, 128, 4096},
                                         {3, 200, 129, 64 << 20},
                                         {4, 900, 400, 8192},
                                         {5, 60, 2000, 4096}}) {
    auto docs = random_corpus(c.seed, c.docs, c.vocabulary);
    Built built = build(docs, c.budget);
    const Reference ref = reference_of(docs);
    auto whole = decode_whole(built.bytes);
    ASSERT_TRUE(whole.has_value()) << c.seed << ": " << invariant_of(whole);
    EXPECT_EQ(whole->node_ids, ref.node_ids);
    EXPECT_EQ(whole->document_lengths, ref.lengths);
    EXPECT_EQ(whole->footer.total_tokens, ref.total_tokens);
    ASSERT_EQ(whole->terms.size(), ref.terms.size()) << c.seed;
    for (const auto& [term, postings] : ref.terms) EXPECT_EQ(whole->terms.at(term), postings) << term;
    EXPECT_EQ(built.out.term_count, ref.terms.size());
    EXPECT_EQ(built.out.document_count, docs.size());

    auto source = std::make_shared<velk::testing::MemoryRangeSource>(built.bytes);
    auto reader = open_ranged(source, built.bytes.size());
    ASSERT_TRUE(reader.has_value()) << invariant_of(reader);
    EXPECT_EQ((*reader)->footer, whole->footer);
    EXPECT_EQ((*reader)->footer.dictionary_blocks.size(), (ref.terms.size() + 127) / 128);

    // 8 + 20 n + posting blocks + dictionary blocks + footer + 20.
    uint64_t blocks = 0;
    DictionaryCache cache;
    for (size_t i = 0; i < (*reader)->footer.dictionary_blocks.size(); ++i) {
      blocks += (*reader)->footer.dictionary_blocks[i].block.stored_len;
      auto entries = fetch_dictionary_block(**reader, cache, i);
      ASSERT_TRUE(entries.has_value());
      for (const auto& e : **entries) {
        for (const auto& p : e.posting_blocks) blocks += p.block.stored_len;
      }
    }
    const uint64_t footer_len = built.bytes.size() - 20 - (*reader)->footer_offset;
    EXPECT_EQ(built.bytes.size(), 8 + 20 * docs.size() + blocks + footer_len + 20);
    EXPECT_EQ(built.bytes.substr(built.bytes.size() - 12, 8), "VFT3END!");
    if (c.budget == 4096 && c.docs >= 60) {
      EXPECT_GE(built.out.runs_written, 3u) << c.seed;
    }
    EXPECT_LE(built.out.peak_accounted_bytes, c.budget);
  }
}

TEST(TextV3Builder, PostingAndDictionaryEdges) {
  // 256 postings fill one block, 257 need two; 128 terms fill one
  // dictionary block, 129 need a second with one term. The finish runs on
  // the blocking pool.
  runtime::Runtime rt({.workers = 1});
  for (const size_t terms : {128u, 129u}) {
    auto b = make(1 << 20);
    for (uint64_t i = 0; i < 257; ++i) {
      std::string text = "every";
      if (i < 256) text += " most";
      if (i + 2 < terms) text += " t" + std::to_string(i);
      ASSERT_TRUE(push_text(b, id(i + 1), text));
    }
    auto out = finish_text_v3_blocking(rt, std::move(b));
    ASSERT_TRUE(out.has_value() && out->has_value());
    const std::string bytes = read_all(**out);
    auto reader = open_ranged(std::make_shared<velk::testing::MemoryRangeSource>(bytes), bytes.size());
    ASSERT_TRUE(reader.has_value()) << invariant_of(reader);
    const auto& dir = (*reader)->footer.dictionary_blocks;
    ASSERT_EQ(dir.size(), terms == 128 ? 1u : 2u);
    if (terms == 129) EXPECT_EQ(dir[1].first_term, dir[1].last_term);
    DictionaryCache cache;
    auto every = lookup_term(**reader, cache, "every");
    auto most = lookup_term(**reader, cache, "most");
    ASSERT_TRUE(every.has_value() && *every && most.has_value() && *most);
    ASSERT_EQ((*every)->posting_blocks.size(), 2u);
    EXPECT_EQ((*every)->posting_blocks[1].first_ordinal, 256u);
    EXPECT_EQ((*every)->posting_blocks[1].last_ordinal, 256u);
    ASSERT_EQ((*most)->posting_blocks.size(), 1u);
    EXPECT_EQ((*most)->posting_blocks[0].min_document_length, 2u);
    EXPECT_EQ((*most)->posting_blocks[0].max_term_frequency, 1u);
  }
}

TEST(TextV3Builder, SearchesOfTheBuiltObjectMatchTheEncodedOne) {
  auto docs = random_corpus(11, 400, 300);
  Built built = build(docs, 4096);
  // The same corpus laid out by the test's own encoder.
  const Encoded enc = encode(docs);
  auto a = open_ranged(std::make_shared<velk::testing::MemoryRangeSource>(built.bytes), built.bytes.size());
  auto b = open_ranged(std::make_shared<velk::testing::MemoryRangeSource>(enc.bytes), enc.bytes.size());
  ASSERT_TRUE(a.has_value() && b.has_value());
  search::SearchWorkspacePool pool(1ull << 30);
  for (const char* q : {"w2 w3", "\"w2 w3\"", "w1*", "日本", "q*"}) {
    const auto terms = text::text_query_terms(q);
    TextV3SearchState sa, sb;
    auto ra = ranged_search(**a, terms, 10, sa, kDefaultResultByteLimit, pool, nullptr);
    auto rb = ranged_search(**b, terms, 10, sb, kDefaultResultByteLimit, pool, nullptr);
    ASSERT_TRUE(ra.has_value() && rb.has_value()) << q;
    EXPECT_EQ(*ra, *rb) << q;
  }
}

TEST(TextV3Builder, NoDocumentsNoObject) {
  auto b = make(4096);
  // Outside the index, or without text: no document.
  ASSERT_TRUE(b.push(id(5), {}, PropertyMap{{"body", Value::str("x")}}, "Other"));
  ASSERT_TRUE(b.push(id(6), {}, PropertyMap{{"body", Value::i64(1)}}, "Doc"));
  auto out = finish_text_v3(std::move(b));
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->has_value());

  // Documents without tokens: no posting or dictionary block, the footer
  // right after the document table.
  auto empty = make(4096);
  ASSERT_TRUE(push_text(empty, id(1), "..."));
  ASSERT_TRUE(push_text(empty, id(2), ""));
  auto built = finish_text_v3(std::move(empty));
  ASSERT_TRUE(built.has_value() && built->has_value());
  const std::string bytes = read_all(**built);
  EXPECT_EQ(bytes.substr(0, 8), "VELKFT03");
  auto whole = decode_whole(bytes);
  ASSERT_TRUE(whole.has_value()) << invariant_of(whole);
  EXPECT_EQ(whole->document_lengths, (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(whole->footer.term_count, 0u);
  EXPECT_TRUE(whole->footer.dictionary_blocks.empty());
  EXPECT_EQ(bytes.size() - 20 - byte_codec::load_u64_le(reinterpret_cast<const uint8_t*>(bytes.data()) +
                                                        bytes.size() - 20),
            8 + 40u);
}

TEST(TextV3Builder, SpillsCarryLikeABinaryCounter) {
  // Each 1-byte token fills a 41-byte budget: every push after the first
  // spills one occurrence.
  auto b = make(41);
  ASSERT_TRUE(push_text(b, id(1), "a b c d e f"));
  // Five spills so far: runs of 1 and 4 spills in slots 0 and 2.
  EXPECT_EQ(b.occurrences().runs_written(), 5u);
  EXPECT_EQ(b.occurrences().slots(), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(b.occurrences().merges(), 3u);
  EXPECT_EQ(b.occurrences().peak_accounted_bytes(), 41u);
  auto out = finish_text_v3(std::move(b));
  ASSERT_TRUE(out.has_value() && out->has_value()) << (out ? "" : out.error().to_string());
  // The sixth spill merges with slot 0 and carries; the fold merges the rest.
  EXPECT_EQ((*out)->runs_written, 6u);
  auto whole = decode_whole(read_all(**out));
  ASSERT_TRUE(whole.has_value()) << invariant_of(whole);
  EXPECT_EQ(whole->terms.size(), 6u);
  EXPECT_EQ(whole->terms.at("f").front().positions, (std::vector<uint32_t>{5}));
}

TEST(TextV3Builder, PushRules) {
  const std::string p = "precondition failed: ";
  // A budget of 40 + n takes an n-byte token; one byte less does not.
  {
    auto b = make(45);
    EXPECT_TRUE(push_text(b, id(1), "hello").has_value());
    auto c = make(44);
    EXPECT_EQ(push_text(c, id(1), "hello").error().to_string(),
              p + "one text occurrence requires 45 logical bytes, exceeding VELKDB_INDEX_BUILD_MEMORY_BYTES=44");
    EXPECT_TRUE(c.poisoned());
  }
  // The same NodeId twice poisons; every later push fails.
  {
    auto b = make(4096);
    ASSERT_TRUE(push_text(b, id(2), "a"));
    // A node without text is skipped before any order check.
    ASSERT_TRUE(b.push(id(1), {}, PropertyMap{{"other", Value::str("x")}}, "Doc"));
    EXPECT_EQ(push_text(b, id(2), "b").error().to_string(),
              p + "text external builder requires strictly ascending NodeIds");
    EXPECT_EQ(push_text(b, id(3), "c").error().to_string(),
              p + "text external builder is poisoned by an earlier push failure");
    EXPECT_EQ(finish_text_v3(std::move(b)).error().to_string(),
              p + "cannot finish a poisoned text external builder");
  }
  // Properties join in configured order with one space: positions run on.
  {
    auto b = make(4096);
    ASSERT_TRUE(b.push(id(1), {}, PropertyMap{{"body", Value::str("gamma")}, {"title", Value::str("Alpha beta")}},
                       "Doc"));
    auto out = finish_text_v3(std::move(b));
    ASSERT_TRUE(out.has_value() && out->has_value());
    auto whole = decode_whole(read_all(**out));
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->document_lengths, (std::vector<uint32_t>{3}));
    EXPECT_EQ(whole->terms.at("gamma").front().positions, (std::vector<uint32_t>{2}));
  }
}

TEST(TextV3Builder, LabelIdsTakePrecedenceOverLabelText) {
  LabelDict labels;
  const uint32_t other = labels.intern("Other").value();
  const uint32_t doc = labels.intern("Doc").value();
  auto b = make(4096, labels);
  const PropertyMap props{{"body", Value::str("x")}};
  const std::vector<uint32_t> only_other{other};
  const std::vector<uint32_t> both{other, doc};
  ASSERT_TRUE(b.push(id(1), only_other, props, "Doc"));  // ids decide: skipped
  ASSERT_TRUE(b.push(id(2), both, props, "Other"));      // ids decide: indexed
  ASSERT_TRUE(b.push(id(3), {}, props, "Doc"));          // no ids: the text decides
  EXPECT_EQ(b.document_count(), 2u);

  // A dictionary without the label indexes only records without ids.
  auto c = make(4096);
  const std::vector<uint32_t> some{0};
  ASSERT_TRUE(c.push(id(1), some, props, "Doc"));
  EXPECT_EQ(c.document_count(), 0u);
}

TEST(TextV3Builder, CreationReadsTheEnvironment) {
  const std::string p = "precondition failed: ";
  const std::string var = "VELKDB_INDEX_BUILD_MEMORY_BYTES";
  auto create = [](std::map<std::string, std::string> vars, uint64_t budget = 4096) {
    auto b = TextV3ExternalBuilder::create(index_of(), LabelDict{}, budget, env(std::move(vars)));
    return b.has_value() ? std::string("ok") : b.error().to_string();
  };
  struct Case {
    std::string value;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"+512", "ok"},
           {"  ", "ok"},
           {" 7 ", "ok"},
           {"0", p + var + " must be greater than zero"},
           {"-1", p + var + " must be an exact positive byte count: invalid digit found in string"},
           {"1k", p + var + " must be an exact positive byte count: invalid digit found in string"},
           {"\xff", p + var + " is not valid UTF-8"},
       }) {
    EXPECT_EQ(create({{var, c.value}}), c.want) << c.value;
  }
  EXPECT_EQ(create({}, 0), p + "text external build memory budget must be greater than zero");
  const std::string missing = "/nonexistent/velk-spool";
  EXPECT_TRUE(create({{"VELKDB_COMPACTION_SPOOL_DIR", missing}})
                  .starts_with(p + "text compaction spool directory " + missing + " is not accessible: "));
  // The first non-empty variable is the one checked.
  const auto file = std::filesystem::temp_directory_path() / "velk-v3-spool-file";
  { std::FILE* f = std::fopen(file.c_str(), "w"); std::fclose(f); }
  EXPECT_EQ(create({{"VELKDB_INDEX_BUILD_SPOOL_DIR", ""}, {"VELKDB_SPOOL_DIR", file.string()}}),
            p + "text compaction spool path " + file.string() + " is not a directory");
  std::filesystem::remove(file);
  EXPECT_EQ(create({{"VELKDB_SPOOL_DIR", std::filesystem::temp_directory_path().string()}}), "ok");

  EXPECT_EQ(search::index_build_memory_share(0, env({})).value(), std::nullopt);
  EXPECT_EQ(search::index_build_memory_share(4, env({})).value(), 67108864u);
  EXPECT_EQ(search::index_build_memory_share(2, env({{var, "131072"}})).value(), 65536u);
  EXPECT_EQ(search::index_build_memory_share(3, env({{var, "131072"}})).error().to_string(),
            p + var + "=131072 cannot fund 3 concurrent search-index collectors: each requires at least 65536 bytes");
}

// Run files written by hand, for the faults of the reader.
OccurrenceRun run_of(std::vector<Occurrence> records) {
  auto w = create_occurrence_run(std::nullopt).value();
  for (const auto& o : records) EXPECT_TRUE(write_occurrence_record(w, o).has_value());
  return finish_occurrence_run(w).value();
}

std::string drain_all(OccurrenceRun run, uint64_t budget = 4096) {
  auto r = OccurrenceRunReader::open(std::move(run), budget);
  if (!r) return invariant_of(r);
  for (;;) {
    auto o = r->next();
    if (!o) return invariant_of(o);
    if (!*o) return "<ok>";
  }
}

std::string bytes_of_run(OccurrenceRun& run) {
  std::string b(run.length, '\0');
  EXPECT_TRUE(search::pread_exact(run.file.fd(), 0, {reinterpret_cast<uint8_t*>(b.data()), b.size()}));
  return b;
}

OccurrenceRun rewrite(OccurrenceRun run, std::string bytes) {
  const int fd = run.file.fd();
  EXPECT_EQ(::ftruncate(fd, 0), 0);
  EXPECT_TRUE(search::seek_to(fd, 0));
  EXPECT_TRUE(search::write_all(fd, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
  return run;
}

TEST(TextV3Runs, ReaderFaults) {
  EXPECT_EQ(drain_all(run_of({})), "<ok>");
  EXPECT_EQ(run_of({}).length, 28u);
  const std::vector<Occurrence> two{{"ab", 0, 1, 3}, {"b", 1, 0, 1}};
  EXPECT_EQ(drain_all(run_of(two)), "<ok>");

  struct Case {
    const char* name;
    std::function<void(std::string&, uint64_t&)> edit;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"term byte", [](std::string& b, uint64_t&) { b[28 + 4] ^= 1; }, "text occurrence run checksum mismatch"},
           {"extra byte", [](std::string& b, uint64_t&) { b.push_back(0); },
            "text occurrence run payload length is inconsistent"},
           {"magic", [](std::string& b, uint64_t&) { b[0] = 'X'; }, "text occurrence run magic mismatch"},
           {"position at length", [](std::string& b, uint64_t&) { b[28 + 10] = 3; },
            "text occurrence run position exceeds document length"},
           {"term length", [](std::string& b, uint64_t&) { b[28] = 60; },
            "text occurrence run term length exceeds remaining payload"},
           {"not utf-8", [](std::string& b, uint64_t&) { b[28 + 4] = '\xff'; }, "text occurrence run term is not UTF-8"},
           {"count", [](std::string& b, uint64_t&) { b[8] = 3; }, "text occurrence run record is truncated"},
       }) {
    OccurrenceRun run = run_of(two);
    std::string bytes = bytes_of_run(run);
    uint64_t length = run.length;
    c.edit(bytes, length);
    run.length = bytes.size();
    EXPECT_EQ(drain_all(rewrite(std::move(run), bytes)), c.want) << c.name;
  }
  EXPECT_EQ(drain_all(run_of(two), 41), "text occurrence run record requires 42 bytes, exceeding its build limit");
}

TEST(TextV3Runs, MergeAndDrainOrder) {
  // Same term, ordinal and position: a duplicate even with another length.
  auto merged = merge_occurrence_runs(run_of({{"a", 0, 3, 5}}), run_of({{"a", 0, 3, 6}}), std::nullopt, 4096);
  EXPECT_EQ(invariant_of(merged), "duplicate text occurrence encountered while merging runs");
  auto ok = merge_occurrence_runs(run_of({{"a", 0, 1, 5}, {"b", 2, 0, 1}}), run_of({{"a", 0, 3, 5}}), std::nullopt,
                                  4096);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(drain_all(std::move(*ok)), "<ok>");

  ObjectFile out(search::create_spool_file(std::nullopt).value(), 0);
  auto drain = [&](std::vector<Occurrence> records) {
    // Runs refuse these orders when written through a spill; the drain
    // checks them again on a run that holds them.
    auto asm_ = TextOutputAssembler::create(out, std::nullopt).value();
    return invariant_of(drain_occurrence_run(run_of(std::move(records)), 4096, asm_));
  };
  EXPECT_EQ(drain({{"a", 0, 3, 5}, {"a", 0, 3, 6}}), "text occurrence document metadata is inconsistent");
  EXPECT_EQ(drain({{"a", 0, 3, 5}, {"a", 0, 3, 5}}), "final text occurrence run is not strictly sorted");
  EXPECT_EQ(drain({{"a", 1, 0, 5}, {"a", 0, 0, 5}}), "final text occurrence run is not strictly sorted");
}

TEST(TextV3Runs, PostingVarintsOfOneDocument) {
  // Positions 2, 5 and 9 of a 12-token document: ordinal, 3, 12, 3, 2, 3, 4.
  auto file = search::create_spool_file(std::nullopt).value();
  ObjectFile out(std::move(file), 0);
  auto a = TextOutputAssembler::create(out, std::nullopt).value();
  for (uint32_t pos : {2u, 5u, 9u}) ASSERT_TRUE(a.add_occurrence({"t", 7, pos, 12}));
  ASSERT_TRUE(a.finish_term());
  // Closing again with nothing open changes nothing.
  ASSERT_TRUE(a.finish_term());
  ASSERT_TRUE(a.finish_document());
  ASSERT_TRUE(a.flush_posting_block());
  auto summary = std::move(a).finish();
  ASSERT_TRUE(summary.has_value()) << invariant_of(summary);
  EXPECT_EQ(summary->term_count, 1u);
  EXPECT_EQ(summary->directory.record_count, 1u);
  // The posting block is the first block of the output.
  std::string object(out.position(), '\0');
  ASSERT_TRUE(search::pread_exact(out.file().fd(), 0, {reinterpret_cast<uint8_t*>(object.data()), object.size()}));
  const std::string raw = std::string("\x01\x07\x03\x0c\x03\x02\x03\x04", 8);
  const size_t stored = ZSTD_findFrameCompressedSize(object.data(), object.size());
  ASSERT_FALSE(ZSTD_isError(stored));
  std::string got(64, '\0');
  got.resize(ZSTD_decompress(got.data(), got.size(), object.data(), stored));
  EXPECT_EQ(got, raw);
}

}  // namespace
}  // namespace velk::text_v3::testing
