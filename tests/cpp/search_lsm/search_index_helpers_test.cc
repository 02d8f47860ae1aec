#include <cmath>

#include <gtest/gtest.h>

#include "core/checksum.h"
#include "search_lsm/search_lsm_kit.h"
#include "storage/search/search_flush_feed.h"
#include "storage/search_lsm/search_index_helpers.h"
#include "storage/text/text_index_key.h"

namespace velk::search_lsm {
namespace {

using testing::nid;

TEST(SearchIndexHelpers, TextIndexKeys) {
  const std::vector<std::string> props = {"title", "body", "title"};
  EXPECT_EQ(text_index_key("ft", "Doc", props).properties, (std::vector<std::string>{"body", "title"}));
  const auto d = text_index_key("ft", "Doc", std::vector<std::string>{"body", "title"});
  EXPECT_TRUE(text_index_matches(d, "Doc", std::vector<std::string>{"title", "body", "body"}));
  EXPECT_FALSE(text_index_matches(d, "doc", std::vector<std::string>{"title", "body"}));
  EXPECT_FALSE(text_index_matches(d, "Doc", std::vector<std::string>{"title"}));
}

TEST(SearchIndexHelpers, ScoredHitOrderIsTotalWithNaNs) {
  const double nan = std::nan("");
  std::vector<ScoredNode> hits = {{nid(1), 2.0}, {nid(9), nan}, {nid(2), 3.0}, {nid(3), 2.0},
                                  {nid(4), -nan}, {nid(0), -INFINITY}, {nid(5), 2.0}};
  sort_scored_hits_step(hits);
  std::vector<uint8_t> order;
  for (const auto& h : hits) order.push_back(h.node_id.bytes()[15]);
  // Numbers by score then NodeId; every NaN after them, by NodeId.
  EXPECT_EQ(order, (std::vector<uint8_t>{2, 1, 3, 5, 0, 4, 9}));
  // The stable-sort branch (more than 20 hits) orders alike, and the order is
  // a strict weak order: no pair precedes both ways.
  std::vector<ScoredNode> many;
  for (uint64_t i = 0; i < 64; ++i) many.push_back({nid(63 - i), i % 5 == 0 ? nan : double(i % 7)});
  sort_scored_hits_step(many);
  for (size_t i = 0; i + 1 < many.size(); ++i) {
    EXPECT_FALSE(scored_hit_before(many[i + 1], many[i])) << i;
    EXPECT_FALSE(scored_hit_before(many[i], many[i])) << i;
  }
  EXPECT_TRUE(std::isnan(many.back().score));
  EXPECT_FALSE(std::isnan(many[many.size() - 14].score));
}

TEST(SearchIndexHelpers, FlushHelpers) {
  EXPECT_EQ(search_event_sequence_exhausted_error().to_string(),
            "precondition failed: search event sequence exhausted u64");
  EXPECT_EQ(search_lookup_chunk_overflow_error().to_string(),
            "precondition failed: search lookup chunk accounting overflows");
  // The classifier digest is primed with exactly the 34 domain bytes.
  for (auto kind : {SearchLsmKind::Vector, SearchLsmKind::Text}) {
    std::string primed = "VelkDB/SearchFlushClassifier/v1";
    primed += std::string("\x01\x00", 2);
    primed += static_cast<char>(kind);
    ASSERT_EQ(primed.size(), 34u);
    EXPECT_EQ(search::search_flush_classifier_hasher(kind).digest(), checksum::xxh3_64(primed));
  }
  StoreHandle prefixed{nullptr, "bucket/root", "ns"};
  SstDescriptor sst;
  sst.path = "sst/level0/a-text-index-docs.ft4";
  EXPECT_EQ(search_object_path(prefixed, sst).as_str(), "bucket/root/ns/sst/level0/a-text-index-docs.ft4");
}

TEST(SearchIndexHelpers, SignedChanges) {
  struct Case {
    uint64_t count;
    int64_t change;
    std::optional<uint64_t> want;
  };
  for (const auto& c : std::vector<Case>{{5, -5, 0},
                                         {5, -6, std::nullopt},
                                         {UINT64_MAX - 1, 1, UINT64_MAX},
                                         {UINT64_MAX, 1, std::nullopt},
                                         {uint64_t{1} << 63, INT64_MIN, 0},
                                         {(uint64_t{1} << 63) - 1, INT64_MIN, std::nullopt}}) {
    uint64_t count = c.count;
    EXPECT_EQ(apply_signed_change(count, c.change), c.want.has_value()) << c.count << " " << c.change;
    EXPECT_EQ(count, c.want.value_or(c.count)) << c.count << " " << c.change;
  }
}

TEST(SearchIndexHelpers, FindSearchIndexDescriptor) {
  Manifest m;
  VectorIndexDescriptor v;
  v.name = "shared";
  v.label = "Doc";
  v.property = "emb";
  v.dim = 4;
  m.vector_indexes.push_back(v);
  m.text_indexes.push_back(TextIndexDescriptor{"ft", "Doc", {"body"}});
  m.text_indexes.push_back(TextIndexDescriptor{"ft", "Other", {"body"}});
  EXPECT_FALSE(find_search_index_descriptor(m, "shared", SearchLsmKind::Text).has_value());
  const auto text = find_search_index_descriptor(m, "ft", SearchLsmKind::Text);
  ASSERT_TRUE(text.has_value());
  // The first declaration of the name counts.
  EXPECT_EQ(text->catalog_signature, text_catalog_signature(m.text_indexes[0]));
  EXPECT_EQ(text->descriptor_json, text_catalog_descriptor_json(m.text_indexes[0]));
  const auto vector = find_search_index_descriptor(m, "shared", SearchLsmKind::Vector);
  ASSERT_TRUE(vector.has_value());
  EXPECT_EQ(vector->catalog_signature, vector_catalog_signature(m.schema.labels, v));
  EXPECT_FALSE(find_search_index_descriptor(m, "Shared", SearchLsmKind::Vector).has_value());
}

}  // namespace
}  // namespace velk::search_lsm
