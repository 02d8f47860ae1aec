#include "search_lsm/search_lsm_kit.h"
#include "storage/search/spool_io.h"
#include "storage/search/text_v3_builder.h"
#include "storage/search/text_v3_reader.h"
#include "storage/search_lsm/legacy_adoption.h"
#include "storage/search_lsm/text_search_entry.h"
#include "storage/store/testing/range_sources.h"
#include "storage/text/tokenize.h"

namespace velk::search_lsm {
namespace {

using namespace velk::search_lsm::testing;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint32_t kDoc = 0;    // label ids of the kit's dictionary
constexpr uint32_t kOther = 1;

struct V3Object {
  std::string bytes;
  uint32_t documents = 0;
  uint64_t terms = 0;
  uint64_t tokens = 0;
  NodeId min_id;
  NodeId max_id;
};

// A text v3 object of documents (node number, text) through the external builder.
V3Object v3_object(const std::vector<std::pair<uint64_t, std::string>>& docs) {
  auto b = text_v3::TextV3ExternalBuilder::create(TextIndexDescriptor{"docs", "Doc", {"body"}}, LabelDict{}, kMiB,
                                                  [](const char*) { return std::optional<std::string>(); });
  EXPECT_TRUE(b.has_value());
  for (const auto& [n, text] : docs) EXPECT_TRUE(b->push(nid(n), {}, PropertyMap{{"body", Value::str(text)}}, "Doc"));
  auto out = text_v3::finish_text_v3(std::move(*b));
  EXPECT_TRUE(out.has_value() && out->has_value());
  V3Object o;
  o.bytes.assign((*out)->length, '\0');
  EXPECT_TRUE(search::read_exact((*out)->file.fd(), {reinterpret_cast<uint8_t*>(o.bytes.data()), o.bytes.size()}));
  o.documents = (*out)->document_count;
  o.terms = (*out)->term_count;
  o.tokens = (*out)->total_tokens;
  o.min_id = (*out)->min_node_id;
  o.max_id = (*out)->max_node_id;
  return o;
}

SstDescriptor add_legacy_object(StoreKit& kit, const V3Object& o) {
  SstDescriptor d;
  d.id = fresh_uuid();
  d.kind = SstKind::TextIndex;
  d.scope = "docs";
  d.path = kit.put(o.bytes);
  d.size_bytes = o.bytes.size();
  d.row_count = o.documents;
  d.min_key = o.min_id.bytes();
  d.max_key = o.max_id.bytes();
  d.min_lsn = 1;
  d.max_lsn = 1;
  d.kind_specific = KindSpecificStats{KindSpecificStats::TextIndex{o.documents, o.terms, o.tokens}};
  kit.manifest.ssts.push_back(d);
  return d;
}

// "no answer", or the hit node numbers best first.
std::string answer(const StorageResult<std::optional<std::vector<ScoredNode>>>& r) {
  if (!r) return r.error().to_string();
  if (!*r) return "no answer";
  std::string out = "[";
  for (const auto& h : **r) {
    out += std::to_string(h.node_id.bytes()[15]);
    out += ' ';
  }
  return out + "]";
}

text::TextQueryTerms query(std::string q) { return text::text_query_terms(q); }

// Documents of even node numbers 10..18.
const std::vector<std::pair<uint64_t, std::string>> kDocs = {
    {10, "apple pie"}, {12, "apple apple"}, {14, "pear"}, {16, "apple tart"}, {18, "plum"}};

TEST(TextSearchEntry, LegacyObjectAndUnflushedWrites) {
  struct Case {
    const char* name;
    std::function<void(StoreKit&)> setup;
    std::string label = "Doc";
    std::string q = "apple";
    std::optional<uint64_t> limit = 10;
    std::string want;
  };
  const std::string all = "[12 10 16 ]";
  const std::vector<Case> cases = {
      {"answers from the object", [](StoreKit&) {}, "Doc", "apple", 10, all},
      {"no index of that name on the label", [](StoreKit&) {}, "Other", "apple", 10, "no answer"},
      {"a labelled upsert, even of a node never indexed", [](StoreKit& k) { k.upsert(nid(99), 9, {kOther, kDoc}); },
       "Doc", "apple", 10, "no answer"},
      {"a tombstone of a document", [](StoreKit& k) { k.tombstone(nid(14), 9); }, "Doc", "apple", 10, "no answer"},
      {"a tombstone of a node that is no document", [](StoreKit& k) { k.tombstone(nid(13), 9); }, "Doc", "apple", 10,
       all},
      {"an unlabelled upsert of a document", [](StoreKit& k) { k.upsert(nid(16), 9, {kOther}); }, "Doc", "apple", 10,
       "no answer"},
      {"an unlabelled upsert outside the bounds", [](StoreKit& k) { k.upsert(nid(200), 9, {kOther}); }, "Doc",
       "apple", 10, all},
      {"a tombstone on the lower bound", [](StoreKit& k) { k.tombstone(nid(10), 9); }, "Doc", "apple", 10,
       "no answer"},
      {"a tombstone on the upper bound", [](StoreKit& k) { k.tombstone(nid(18), 9); }, "Doc", "apple", 10,
       "no answer"},
      {"no match is an empty answer", [](StoreKit&) {}, "Doc", "durian", 10, "[]"},
      {"a limit keeps the best", [](StoreKit&) {}, "Doc", "apple", 2, "[12 10 ]"},
  };
  for (const auto& c : cases) {
    StoreKit kit;
    declare_text_index(kit, "docs");
    add_legacy_object(kit, v3_object(kDocs));
    c.setup(kit);
    auto got = text_v3::search(c.limit, kit.snapshot(), "docs", c.label, query(c.q));
    EXPECT_EQ(answer(got), c.want) << c.name;
  }
}

TEST(TextSearchEntry, TiesAndLimits) {
  StoreKit kit;
  declare_text_index(kit, "docs");
  // Equal documents score equally: the smaller NodeId first.
  add_legacy_object(kit, v3_object({{5, "kiwi"}, {6, "kiwi lime lime lime"}, {7, "kiwi"}}));
  EXPECT_EQ(answer(text_v3::search(2, kit.snapshot(), "docs", "Doc", query("kiwi"))), "[5 7 ]");
}

TEST(TextSearchEntry, MissingObjectDeclinesAndNothingIsRead) {
  StoreKit kit;
  declare_text_index(kit, "docs");
  const auto sst = add_legacy_object(kit, v3_object(kDocs));
  auto snap = kit.snapshot();
  const uint64_t before = kit.store->calls(StoreOp::Get) + kit.store->calls(StoreOp::Head);
  EXPECT_EQ(answer(text_v3::search(10, snap, "docs", "Other", query("apple"))), "no answer");
  EXPECT_EQ(kit.store->calls(StoreOp::Get) + kit.store->calls(StoreOp::Head), before);
  kit.remove(sst);
  EXPECT_EQ(answer(text_v3::search(10, kit.snapshot(), "docs", "Doc", query("apple"))), "no answer");
  kit.store->fail_always(StoreOp::Get, ObjectStoreError::generic("FaultStore", "connection reset"));
  kit.store->fail_always(StoreOp::Head, ObjectStoreError::generic("FaultStore", "connection reset"));
  EXPECT_FALSE(text_v3::search(10, kit.snapshot(), "docs", "Doc", query("apple")).has_value());
}

TEST(TextSearchEntry, SearchLsmAnswersFirst) {
  StoreKit kit;
  declare_text_index(kit, "docs");
  SearchLsmState state = new_state(SearchLsmKind::Text, "docs");
  TextCorpus corpus;
  add_text_base(kit, state, corpus, {{nid(3), 1, {"apple"}, {}}, {nid(4), 1, {"apple", "apple"}, {}}});
  add_text_segment(kit, state, corpus, false, {{nid(5), TextDoc{nid(5), 2, {"apple", "pie"}, {}}}}, 2);
  seal(kit, state);
  EXPECT_EQ(answer(text_v3::search(10, kit.snapshot(), "docs", "Doc", query("apple"))), "[4 3 5 ]");
  // A node changed since the flush that the segments still hold live: the
  // search LSM cannot answer, and there is no other object to answer from.
  kit.upsert(nid(3), 9, {kOther});
  EXPECT_EQ(answer(text_v3::search(10, kit.snapshot(), "docs", "Doc", query("apple"))), "no answer");
}

TEST(TextSearchEntry, AdoptedLegacyBase) {
  auto adopted = [](bool tamper) {
    StoreKit kit;
    declare_text_index(kit, "docs");
    const V3Object o = v3_object(kDocs);
    SstDescriptor sst = add_legacy_object(kit, o);
    SstDescriptor nodes;
    nodes.id = fresh_uuid();
    nodes.kind = SstKind::Nodes;
    nodes.scope = "Doc";
    nodes.path = "sst/level0/nodes.parquet";
    nodes.max_lsn = 1;
    kit.manifest.ssts.push_back(nodes);
    const Uuid barrier = fresh_uuid();
    auto state = register_legacy_search_base(kit.manifest, SearchLsmKind::Text, "docs", sst.id, fresh_uuid(), barrier);
    EXPECT_TRUE(state.has_value());
    if (tamper) {
      // The object's footer no longer agrees with what the manifest says of it.
      kit.replace(sst, v3_object({{10, "apple pie"}, {12, "apple"}, {14, "pear"}, {16, "apple tart"}, {18, "plum"}}).bytes);
    }
    auto bytes = encode_barrier_record(*state);
    const std::string object(bytes->begin(), bytes->end());
    kit.manifest.ssts.push_back(new_barrier_output(*state, barrier, 0, kit.put(object, "slb"), object.size()));
    kit.manifest.search_lsm.push_back(*state);
    return answer(text_v3::search(10, kit.snapshot(), "docs", "Doc", query("apple")));
  };
  EXPECT_EQ(adopted(false), "[12 10 16 ]");
  EXPECT_EQ(adopted(true), "no answer");
}

TEST(TextSearchEntry, MembershipProbeRoundsAndBounds) {
  std::vector<std::pair<uint64_t, std::string>> docs;
  for (uint64_t i = 0; i < 1000; ++i) docs.push_back({2 * i + 100, "word"});  // even numbers 100..2098
  const V3Object o = v3_object(docs);
  auto source = std::make_shared<velk::testing::MemoryRangeSource>(o.bytes);
  auto reader = text_v3::open_ranged(source, o.bytes.size());
  ASSERT_TRUE(reader.has_value());
  struct Case {
    const char* name;
    std::vector<NodeId> hidden;
    bool member;
    uint64_t max_rounds;
  };
  for (const auto& c : std::vector<Case>{
           {"outside the bounds cost nothing", {nid(5), nid(99), nid(5000)}, false, 0},
           {"the lower bound", {nid(100)}, true, 10},
           {"the upper bound", {nid(2098)}, true, 10},
           {"odd numbers inside are not documents", {nid(101), nid(1001), nid(2097), nid(1001)}, false, 10},
           {"one document among many", {nid(333), nid(1500), nid(777)}, true, 10},
       }) {
    source->reset_counts();
    auto got = text_v3::document_membership_probe(**reader, c.hidden);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.member) << c.name;
    // One batched request per round, ceil(log2(1000)) = 10 rounds at most.
    EXPECT_LE(source->ranges_calls(), c.max_rounds) << c.name;
    EXPECT_EQ(source->range_calls(), 0u) << c.name;
    if (!c.member && c.max_rounds > 0) EXPECT_GE(source->ranges_calls(), 9u) << c.name;
  }
}

}  // namespace
}  // namespace velk::search_lsm
