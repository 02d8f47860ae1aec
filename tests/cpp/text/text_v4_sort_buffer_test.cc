#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <optional>
#include <set>

#include "core/runtime/runtime.h"
#include "storage/search/text_v4_sort_buffer.h"

namespace velk::text_v4 {
namespace {

std::string describe(const TextV4SortRecord& r) {
  return r.term + "|" + std::to_string(static_cast<int>(r.kind)) + "|" + std::to_string(r.value) + "|" +
         std::to_string(r.position) + "|" + std::to_string(r.document_length) + "|" + std::to_string(r.sign);
}

std::vector<std::string> emitted(TextV4SortBuffer& buffer, uint64_t batch_bytes) {
  std::vector<std::string> out;
  auto r = buffer.emit(batch_bytes, [&](const TextV4SortRecord& rec) -> StorageResult<void> {
    out.push_back(describe(rec));
    return {};
  });
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return out;
}

// What a finish makes of records: filter postings as they come, then per
// term its postings and its summed frequency change.
struct Gathered : TextV4SortBuffer::TermSink {
  std::vector<std::string> out;
  StorageResult<void> filter_posting(std::string_view key, uint64_t ordinal) override {
    out.push_back("filter " + std::string(key) + " " + std::to_string(ordinal));
    return {};
  }
  StorageResult<void> posting(uint64_t ordinal, uint32_t length, std::span<const uint32_t> positions) override {
    std::string p = "posting " + std::to_string(ordinal) + " " + std::to_string(length);
    for (uint32_t x : positions) p += " " + std::to_string(x);
    out.push_back(p);
    return {};
  }
  StorageResult<void> end_term(std::string_view term, int64_t delta_df) override {
    out.push_back("term " + std::string(term) + " " + std::to_string(delta_df));
    return {};
  }
};

// Each term's postings as "ordinal length positions..."; only terms with
// postings are kept.
struct Postings : TextV4SortBuffer::TermSink {
  std::vector<std::string> open;
  std::map<std::string, std::vector<std::string>> got;
  StorageResult<void> filter_posting(std::string_view, uint64_t) override { return {}; }
  StorageResult<void> posting(uint64_t ordinal, uint32_t length, std::span<const uint32_t> positions) override {
    std::string p = std::to_string(ordinal) + " " + std::to_string(length);
    for (uint32_t x : positions) p += " " + std::to_string(x);
    open.push_back(std::move(p));
    return {};
  }
  StorageResult<void> end_term(std::string_view t, int64_t) override {
    if (!open.empty()) got[std::string(t)] = std::move(open);
    open.clear();
    return {};
  }
};

std::vector<std::string> gathered_from_records(TextV4SortBuffer& buffer) {
  Gathered g;
  std::optional<std::string> term;
  int64_t delta = 0;
  std::optional<std::pair<uint64_t, uint32_t>> open;
  std::vector<uint32_t> positions;
  const auto close_posting = [&] {
    if (open) EXPECT_TRUE(g.posting(open->first, open->second, positions).has_value());
    open.reset();
    positions.clear();
  };
  const auto close_term = [&] {
    close_posting();
    if (term) EXPECT_TRUE(g.end_term(*term, delta).has_value());
    term.reset();
    delta = 0;
  };
  auto r = buffer.emit(1 << 30, [&](const TextV4SortRecord& rec) -> StorageResult<void> {
    if (rec.kind == TextV4SortRecord::Kind::FilterPosting) return g.filter_posting(rec.term, rec.value);
    if (!term || *term != rec.term) {
      close_term();
      term = rec.term;
    }
    if (rec.kind == TextV4SortRecord::Kind::TermDelta) delta += rec.sign;
    if (rec.kind == TextV4SortRecord::Kind::ReconciledTermDelta) delta += static_cast<int64_t>(rec.value);
    if (rec.kind == TextV4SortRecord::Kind::Occurrence) {
      if (open && open->first != rec.value) close_posting();
      open = std::pair{rec.value, rec.document_length};
      positions.push_back(rec.position);
    }
    return {};
  });
  EXPECT_TRUE(r.has_value());
  close_term();
  return g.out;
}

// Documents, replaced payloads, filter postings and reconciled deltas fed to
// the buffer and, as records, to the general sort; both orders must agree
// for every batch size, down to one occurrence per batch (every term then
// read straight from the documents); empty documents included.
TEST(TextV4SortBuffer, EmitsWhatTheGeneralSortYields) {
  std::mt19937_64 rng(7);
  std::vector<std::string> vocab = {"a",  "ab", "abc", "b",    "ba",   "z",  "\xc3\xa9t\xc3\xa9",
                                    "zz", "m",  "mm",  "m\x7f", "q0",   "q1", "\xe6\x9d\xb1"};
  // Enough distinct terms for the term table to grow several times.
  for (int i = 0; i < 3000; ++i) vocab.push_back("t" + std::to_string(i * 7919 % 3001));
  for (bool derive : {true, false}) {
    TextV4SortBuffer buffer(derive);
    std::vector<TextV4SortRecord> want;
    uint64_t ordinal = 0;
    for (uint64_t mutation = 0; mutation < 800; ++mutation) {
      if (rng() % 4 == 0) {
        // A replaced payload: its distinct terms lose a document.
        std::set<std::string> before;
        for (int i = 0; i < 3; ++i) before.insert(vocab[rng() % vocab.size()]);
        for (const auto& t : before) {
          buffer.add_term_delta(t, -1, mutation);
          want.push_back(TextV4SortRecord::term_delta(t, -1, mutation));
        }
      }
      if (rng() % 5 == 0) continue;
      std::vector<std::string> tokens;
      const size_t k = rng() % 12;
      for (size_t i = 0; i < k; ++i) tokens.push_back(vocab[(rng() % vocab.size()) * (rng() % 2)]);
      buffer.add_document(ordinal, mutation, tokens);
      if (derive) {
        for (const auto& t : std::set<std::string>(tokens.begin(), tokens.end())) {
          want.push_back(TextV4SortRecord::term_delta(t, 1, mutation));
        }
      }
      for (uint32_t i = 0; i < k; ++i) {
        want.push_back(TextV4SortRecord::occurrence(tokens[i], i, static_cast<uint32_t>(k), ordinal));
      }
      if (rng() % 3 == 0) {
        const std::string key = std::string("\0filter:", 8) + vocab[rng() % 3];
        buffer.add_filter_posting(key, ordinal);
        want.push_back(TextV4SortRecord::filter_posting(key, ordinal));
      }
      ++ordinal;
    }
    for (const auto& t : {"ab", "m", "zzz"}) {
      buffer.add_reconciled(t, -3);
      want.push_back(TextV4SortRecord::reconciled_term_delta(t, -3));
    }
    std::sort(want.begin(), want.end());
    std::vector<std::string> expected;
    for (const auto& r : want) expected.push_back(describe(r));
    // Batches hold 4 bytes per occurrence.
    for (uint64_t batch : {uint64_t{1} << 30, uint64_t{800}, uint64_t{64}, uint64_t{8}}) {
      EXPECT_EQ(emitted(buffer, batch), expected) << "derive " << derive << " batch " << batch;
    }
    // Gathered term by term, the finish sees what it makes of the records.
    const auto folded = gathered_from_records(buffer);
    for (uint64_t batch : {uint64_t{1} << 30, uint64_t{800}, uint64_t{64}, uint64_t{8}}) {
      Gathered g;
      ASSERT_TRUE(buffer.emit_terms(batch, g).has_value());
      EXPECT_EQ(g.out, folded) << "derive " << derive << " batch " << batch;
    }
    // Runs of terms emitted one after the other gather the same.
    for (uint64_t batch : {uint64_t{1} << 30, uint64_t{64}}) {
      for (size_t parts : {1, 3, 7, 40}) {
        const auto bounds = buffer.split_terms(parts);
        ASSERT_TRUE(bounds.has_value());
        ASSERT_EQ(bounds->size(), parts + 1);
        Gathered g;
        for (size_t i = 0; i + 1 < bounds->size(); ++i) {
          ASSERT_LT(bounds->at(i), bounds->at(i + 1));
          ASSERT_TRUE(buffer.emit_terms_part(bounds->at(i), bounds->at(i + 1), batch, g).has_value());
        }
        EXPECT_EQ(g.out, folded) << "derive " << derive << " batch " << batch << " parts " << parts;
      }
    }
  }
}

// Term ids are kept in one to five bytes: documents whose tokens have ids
// of every length, at the start, in the middle and in the last bytes of the
// buffer, must invert to their own postings whatever the batch.
TEST(TextV4SortBuffer, InvertsTermIdsOfEveryLength) {
  TextV4SortBuffer buffer(false);
  // Interned in this order, so term i has id i.
  const uint32_t terms = (1u << 21) + 16;
  const auto term = [](uint32_t i) { return "w" + std::to_string(i); };
  for (uint32_t i = 0; i < terms; ++i) buffer.add_term_delta(term(i), -1, i);
  const std::vector<uint32_t> edges = {0, 1, 127, 128, 129, 16383, 16384, (1u << 21) - 1, 1u << 21, terms - 1};
  std::mt19937_64 rng(11);
  std::vector<std::vector<uint32_t>> docs;
  for (int d = 0; d < 60; ++d) {
    std::vector<uint32_t> ids;
    for (size_t k = rng() % 7; k > 0; --k) ids.push_back(edges[rng() % edges.size()]);
    docs.push_back(std::move(ids));
  }
  // The buffer's last bytes hold a four-byte id and a one-byte id.
  docs.push_back({terms - 1, 0});
  docs.push_back({1u << 21});
  std::map<std::string, std::vector<std::string>> want;
  for (uint64_t d = 0; d < docs.size(); ++d) {
    std::vector<std::string> tokens;
    for (uint32_t id : docs[d]) tokens.push_back(term(id));
    buffer.add_document(d, terms + d, tokens);
    std::map<std::string, std::string> postings;
    for (uint32_t p = 0; p < tokens.size(); ++p) postings[tokens[p]] += " " + std::to_string(p);
    for (const auto& [t, positions] : postings) {
      want[t].push_back(std::to_string(d) + " " + std::to_string(tokens.size()) + positions);
    }
  }
  for (uint64_t batch : {uint64_t{1} << 30, uint64_t{64}, uint64_t{4}}) {
    Postings sink;
    ASSERT_TRUE(buffer.emit_terms(batch, sink).has_value());
    EXPECT_EQ(sink.got, want) << "batch " << batch;
  }
}

// A token's document is found between the fences every 1024 tokens: long
// documents spanning several fences, empty documents on a fence, documents
// ending just before or after one, and terms far apart (rare terms) or at
// every document's edges, through every road that inverts by token index.
TEST(TextV4SortBuffer, FindsEveryTokensDocumentAcrossFences) {
  std::vector<size_t> lengths = {0, 1, 1023, 1024, 0, 0, 1025, 3000, 5, 0, 2047, 1, 0, 1024, 4100, 0};
  std::mt19937_64 rng(5);
  for (int i = 0; i < 400; ++i) lengths.push_back(rng() % 9 == 0 ? 0 : rng() % 90);
  for (size_t i = 0; i < 6; ++i) lengths.push_back(1024 + 1);
  TextV4SortBuffer buffer(false);
  std::map<std::string, std::vector<std::string>> want;
  uint64_t held = 0;
  for (uint64_t d = 0; d < lengths.size(); ++d) {
    std::vector<std::string> tokens;
    for (size_t p = 0; p < lengths[d]; ++p) {
      const uint64_t g = held + p;
      if (g % 1024 == 0) {
        tokens.push_back("fence");
      } else if (p == 0 || p + 1 == lengths[d]) {
        tokens.push_back("edge" + std::to_string(d % 3));
      } else if (rng() % 50 == 0) {
        tokens.push_back("rare" + std::to_string(rng() % 40));
      } else {
        tokens.push_back("w" + std::to_string(rng() % 6));
      }
    }
    held += tokens.size();
    buffer.add_document(d, d, tokens);
    std::map<std::string, std::string> postings;
    for (uint32_t p = 0; p < tokens.size(); ++p) postings[tokens[p]] += " " + std::to_string(p);
    for (const auto& [t, positions] : postings) {
      want[t].push_back(std::to_string(d) + " " + std::to_string(tokens.size()) + positions);
    }
  }
  // Batches gathered by token index, down to one occurrence each.
  for (uint64_t batch : {uint64_t{1} << 30, uint64_t{256}, uint64_t{4}}) {
    Postings sink;
    ASSERT_TRUE(buffer.emit_terms(batch, sink).has_value());
    EXPECT_EQ(sink.got, want) << "batch " << batch;
  }
  // Windows inverted ahead and cut into runs, as the parallel finish does.
  for (uint64_t window_bytes : {uint64_t{1} << 30, uint64_t{2048}}) {
    ASSERT_TRUE(buffer.split_terms(1).has_value());
    Postings sink;
    for (size_t lo = 0; lo < buffer.term_count();) {
      auto window = buffer.invert_window(lo, window_bytes);
      ASSERT_TRUE(window.has_value());
      if (window->direct) {
        ASSERT_TRUE(buffer.emit_terms_part(lo, window->end_rank, window_bytes, sink).has_value());
      } else {
        const auto bounds = buffer.split_window(*window, 3);
        for (size_t i = 0; i + 1 < bounds.size(); ++i) {
          ASSERT_TRUE(buffer.emit_terms_part(bounds[i], bounds[i + 1], *window, sink).has_value());
        }
      }
      lo = window->end_rank;
    }
    EXPECT_EQ(sink.got, want) << "window " << window_bytes;
  }
}

// A window gathered in slices of documents on a pool is the one gathered in
// one pass: slices that start on marked documents (some of them empty),
// the last slice short, rare terms held by one slice only, and a stopped
// pool that leaves every slice to the caller.
TEST(TextV4SortBuffer, WindowsGatheredOnAPoolMatchTheOnePassGather) {
  TextV4SortBuffer buffer(false);
  std::mt19937_64 rng(17);
  for (uint64_t d = 0; d < 5300; ++d) {
    std::vector<std::string> tokens;
    const size_t length = d % 1024 == 0 || rng() % 11 == 0 ? 0 : rng() % 40;
    for (size_t p = 0; p < length; ++p) {
      const uint64_t x = rng();
      tokens.push_back(x % 23 == 0 ? "rare" + std::to_string(d) : "w" + std::to_string((x >> 8) % (1 + (x >> 20) % 900)));
    }
    buffer.add_document(d, d, tokens);
  }
  ASSERT_TRUE(buffer.split_terms(1).has_value());
  runtime::Runtime eight(runtime::Runtime::Options{8, 64, std::chrono::milliseconds(1000)});
  runtime::Runtime stopped(runtime::Runtime::Options{2, 8, std::chrono::milliseconds(1000)});
  stopped.shutdown();
  for (uint64_t window_bytes : {uint64_t{1} << 30, uint64_t{1} << 15, uint64_t{1} << 11}) {
    size_t windows = 0;
    for (size_t lo = 0; lo < buffer.term_count(); ++windows) {
      auto one = buffer.invert_window(lo, window_bytes);
      ASSERT_TRUE(one.has_value());
      for (auto [pool, slices] : {std::pair{&eight, size_t{8}}, {&eight, size_t{3}}, {&eight, size_t{2}}, {&stopped, size_t{4}}}) {
        auto sliced = buffer.invert_window(lo, window_bytes, pool, slices);
        ASSERT_TRUE(sliced.has_value());
        EXPECT_EQ(sliced->end_rank, one->end_rank);
        EXPECT_EQ(sliced->direct, one->direct);
        EXPECT_EQ(sliced->bytes, one->bytes);
        EXPECT_EQ(sliced->offsets, one->offsets);
        ASSERT_EQ(sliced->tokens, one->tokens) << "window at rank " << lo << " of " << window_bytes << ", " << slices << " slices";
      }
      lo = one->end_rank;
    }
    EXPECT_EQ(windows == 1, window_bytes == (uint64_t{1} << 30)) << windows;
  }
}

TEST(TextV4SortBuffer, WindowsInTurnSlicedAlikeMatchTheOnePassGather) {
  // A finish inverts its windows one after the other with one slicing: the
  // slices' counts of a small vocabulary are made once and serve every
  // window, and must be made again once the buffer holds more.
  TextV4SortBuffer buffer(false);
  std::mt19937_64 rng(5);
  auto add = [&](uint64_t from, uint64_t to) {
    for (uint64_t d = from; d < to; ++d) {
      std::vector<std::string> tokens;
      const size_t length = d % 1024 == 7 ? 0 : 1 + rng() % 60;
      for (size_t p = 0; p < length; ++p) tokens.push_back("t" + std::to_string(rng() % (d < 9000 ? 70 : 90)));
      buffer.add_document(d, d, tokens);
    }
  };
  runtime::Runtime eight(runtime::Runtime::Options{8, 64, std::chrono::milliseconds(1000)});
  auto same_windows = [&](size_t slices, uint64_t window_bytes) {
    ASSERT_TRUE(buffer.split_terms(1).has_value());
    size_t windows = 0;
    for (size_t lo = 0; lo < buffer.term_count(); ++windows) {
      auto sliced = buffer.invert_window(lo, window_bytes, &eight, slices);
      auto one = buffer.invert_window(lo, window_bytes);
      ASSERT_TRUE(sliced.has_value() && one.has_value());
      EXPECT_EQ(sliced->end_rank, one->end_rank);
      EXPECT_EQ(sliced->offsets, one->offsets);
      ASSERT_EQ(sliced->tokens, one->tokens) << "window at rank " << lo << ", " << slices << " slices";
      lo = one->end_rank;
    }
    EXPECT_GT(windows, 3u);
  };
  add(0, 9000);
  for (size_t slices : {2u, 3u, 8u}) {
    SCOPED_TRACE(::testing::Message() << slices << " slices");
    same_windows(slices, 40000);
    same_windows(slices, 90000);
  }
  // More tokens, within the last slice or past it, and new terms.
  add(9000, 9100);
  same_windows(3, 40000);
  add(9100, 12000);
  same_windows(3, 60000);
}

// Documents are held by length and by how far their mutation runs ahead of
// their ordinal: one that breaks that form must go to a fresh buffer.
TEST(TextV4SortBuffer, TakesOnlyDocumentsItCanHoldCompactly) {
  const std::vector<std::string> tokens = {"x", "y"};
  TextV4SortBuffer b(true);
  EXPECT_TRUE(b.takes_document(40, 7, UINT32_MAX));
  b.add_document(40, 7, tokens);
  b.add_document(41, 9, tokens);
  struct Case {
    uint64_t ordinal;
    uint64_t mutation;
    uint64_t tokens;
    bool taken;
  };
  for (const auto& c : std::vector<Case>{{42, 10, 3, true},
                                         {42, uint64_t{9} + UINT32_MAX, 3, true},
                                         {42, uint64_t{10} + UINT32_MAX, 3, false},
                                         {42, 9, 3, false},
                                         {43, 10, 3, false},
                                         {41, 10, 3, false},
                                         {42, 10, uint64_t{UINT32_MAX} - 4, true},
                                         {42, 10, uint64_t{UINT32_MAX} - 3, false}}) {
    EXPECT_EQ(b.takes_document(c.ordinal, c.mutation, c.tokens), c.taken) << c.ordinal << " " << c.mutation;
  }
}

TEST(TextV4SortBuffer, RefusesEqualRecords) {
  const std::string message = "invariant violation: text v4 external sort contains duplicate records";
  const std::vector<std::string> tokens = {"x"};
  {
    TextV4SortBuffer b(true);
    b.add_term_delta("x", -1, 4);
    b.add_term_delta("x", -1, 4);
    EXPECT_EQ(b.emit(1 << 20, [](const TextV4SortRecord&) -> StorageResult<void> { return {}; }).error().to_string(),
              message);
  }
  {
    // A kept +1 equal to the one a document implies.
    TextV4SortBuffer b(true);
    b.add_document(0, 4, tokens);
    b.add_term_delta("x", 1, 4);
    EXPECT_EQ(b.emit(1 << 20, [](const TextV4SortRecord&) -> StorageResult<void> { return {}; }).error().to_string(),
              message);
    Gathered g;
    EXPECT_EQ(b.emit_terms(1 << 20, g).error().to_string(), message);
  }
  {
    TextV4SortBuffer b(true);
    b.add_filter_posting("k", 2);
    b.add_filter_posting("k", 2);
    EXPECT_EQ(b.emit(1 << 20, [](const TextV4SortRecord&) -> StorageResult<void> { return {}; }).error().to_string(),
              message);
  }
}

}  // namespace
}  // namespace velk::text_v4
