// Whole legacy bodies: text v2 bodies from a small encoder written from
// their layout, and text v3 objects, decoded into an in-memory index.

#include <gtest/gtest.h>

#include "storage/search/text_in_memory.h"
#include "text_v3_fixture.h"

namespace velk::text_v3::testing {
namespace {

using text_index::decode_legacy_body;

const std::vector<Doc> kDocs = {
    {id(9), {"b", "a", "b"}}, {id(2), {}}, {id(5), {"a", "c"}}, {id(7), {"c", "c", "a", "d"}}};

std::vector<Doc> sorted_docs() {
  auto docs = kDocs;
  std::sort(docs.begin(), docs.end(), [](const Doc& x, const Doc& y) { return x.id < y.id; });
  return docs;
}

TEST(TextLegacyBody, DecodesBothGenerationsAlike) {
  const auto docs = sorted_docs();
  auto from_v2 = decode_legacy_body(V2Body::of(docs).encode() + "ignored tail");
  auto from_v3 = decode_legacy_body(encode(docs).bytes);
  ASSERT_TRUE(from_v2.has_value()) << invariant_of(from_v2);
  ASSERT_TRUE(from_v3.has_value()) << invariant_of(from_v3);
  for (const auto* index : {&*from_v2, &*from_v3}) {
    const Reference ref = reference_of(docs);
    EXPECT_EQ(index->node_ids, ref.node_ids);
    EXPECT_EQ(index->document_lengths, ref.lengths);
    EXPECT_EQ(index->document_count, 4u);
    EXPECT_EQ(index->total_tokens, ref.total_tokens);
    EXPECT_TRUE(std::equal(index->postings.begin(), index->postings.end(), ref.terms.begin(), ref.terms.end()));
    EXPECT_TRUE(std::is_sorted(index->sorted_node_ids.begin(), index->sorted_node_ids.end()));
    EXPECT_EQ(index->sorted_node_ids.size(), 4u);
  }
  // The v2 body's node order is its own: sorted_node_ids sorts it.
  auto unsorted = decode_legacy_body(V2Body::of(kDocs).encode());
  ASSERT_TRUE(unsorted.has_value()) << invariant_of(unsorted);
  EXPECT_EQ(unsorted->node_ids.front(), id(9));
  EXPECT_EQ(unsorted->sorted_node_ids.front(), id(2));

  // A term listed twice keeps the later list.
  V2Body twice = V2Body::of(docs);
  twice.postings.emplace_back("a", std::vector<DecodedPosting>{{3, 1, {0}}});
  auto later = decode_legacy_body(twice.encode());
  ASSERT_TRUE(later.has_value()) << invariant_of(later);
  EXPECT_EQ(later->postings.at("a"), (std::vector<DecodedPosting>{{3, 1, {0}}}));
}

TEST(TextLegacyBody, RefusedBodies) {
  const auto docs = sorted_docs();
  const auto broken = [&](std::function<void(V2Body&)> f) {
    V2Body b = V2Body::of(docs);
    f(b);
    return b.encode();
  };
  std::string damaged_v3 = encode(docs).bytes;
  damaged_v3[damaged_v3.size() - 1] ^= 1;
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // a prefix of the message
  };
  const std::vector<Case> cases = {
      {"7 bytes", "VELKFT0", "text index body too short for magic"},
      {"magic 1..8", std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8),
       "text index magic mismatch: [1, 2, 3, 4, 5, 6, 7, 8]"},
      {"empty v2", "VELKFT02", "text index v2 decode failed: "},
      {"cut v2", V2Body::of(docs).encode().substr(0, 60), "text index v2 decode failed: "},
      {"count disagrees", broken([](V2Body& b) { b.document_count = 5; }),
       "text index v2 node_ids, document_lengths and document_count disagree"},
      {"lengths missing", broken([](V2Body& b) { b.lengths.pop_back(); }),
       "text index v2 node_ids, document_lengths and document_count disagree"},
      {"ordinal outside", broken([](V2Body& b) { b.postings[0].second.back().ordinal = 4; }),
       "text index v2 posting ordinal 4 is outside the document table"},
      {"ordinals repeat",
       broken([](V2Body& b) { b.postings[0].second.push_back(b.postings[0].second.back()); }),
       "text index v2 postings of a do not ascend by ordinal"},
      {"positions repeat", broken([](V2Body& b) { b.postings[0].second[0].positions = {1, 1}; }),
       "text index v2 positions of a do not ascend"},
      {"damaged v3 footer", damaged_v3, "text v3 footer checksum mismatch"},
  };
  for (const auto& c : cases) {
    const std::string got = invariant_of(decode_legacy_body(c.body));
    EXPECT_TRUE(got.starts_with(c.error)) << c.name << ": " << got;
  }
}

TEST(TextLegacyBody, SearchesAgreeAcrossGenerations) {
  const auto docs = random_corpus(41, 300, 120);
  auto v2 = decode_legacy_body(V2Body::of(docs).encode());
  auto v3 = decode_legacy_body(encode(docs).bytes);
  ASSERT_TRUE(v2.has_value() && v3.has_value());
  const search::SearchWorkspacePool pool(uint64_t{1} << 30);
  const text::TextQueryTerms q{{"w3", "w4"}, {{"w2", "w3"}}, {"w1"}};
  auto a = text_index::search_in_memory(*v2, 20, q, kDefaultResultByteLimit, pool);
  auto b = text_index::search_in_memory(*v3, 20, q, kDefaultResultByteLimit, pool);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_FALSE(a->empty());
  EXPECT_EQ(*a, *b);
}

}  // namespace
}  // namespace velk::text_v3::testing
