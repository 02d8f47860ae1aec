#include "storage/manifest/manifest.h"

#include <cmath>
#include <functional>

#include "storage/manifest/manifest_encoder.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace velk {
namespace {

using manifest_test::error_message;
using manifest_test::error_text;

constexpr std::string_view kRequiredOnly =
    R"({"version":7,"epoch":3,"writer_id":"67E5504410B1426F9247BB680E5FE0C8","created_at":"2024-05-06T07:08:09+02:00",)"
    R"("schema":{"version":0,"labels":{},"edge_types":{}},"max_node_lsn":{"x":[1]}} )";

TEST(ManifestJson, RequiredKeysOnlyReadAndWrittenWithAllKeys) {
  auto m = Manifest::from_json(kRequiredOnly);
  ASSERT_TRUE(m) << error_text(m);
  EXPECT_EQ(m->version, 7u);
  EXPECT_TRUE(m->ssts.empty() && m->wal_segments.empty() && m->label_dict.empty() && m->search_lsm.empty());
  auto text = m->to_json();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"version":7,"epoch":3,"writer_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","created_at":"2024-05-06T05:08:09Z",)"
            R"("schema":{"version":0,"labels":{},"edge_types":{},"constraints":[],"indexes":[]},"ssts":[],"wal_segments":[],)"
            R"("label_dict":[],"vector_indexes":[],"text_indexes":[],"search_index_builds":[],"search_lsm":[]})");
  auto again = Manifest::from_json(*text);
  ASSERT_TRUE(again) << error_text(again);
  EXPECT_EQ(*again, *m);
}

Manifest sample() {
  Manifest m;
  m.version = 7;
  m.epoch = 3;
  m.writer_id = Uuid::new_v7();
  m.created_at = timestamp::Timestamp{1714972089, 500000000};
  m.schema.labels["Person"] = LabelDef{"Person", {PropertyDef{"email", DataTypeKind::Utf8}}};
  SstDescriptor s;
  s.id = Uuid::new_v7();
  s.kind_specific = KindSpecificStats{KindSpecificStats::Nodes{1}};
  m.ssts.push_back(s);
  m.wal_segments.push_back(WalSegmentDescriptor{1, "wal/0000000000000001.wal", 9, 42});
  m.label_dict = LabelDict::from_names({"Person", "Movie", "Person"});
  m.vector_indexes.push_back(VectorIndexDescriptor{"v", "Person", "emb", 8, VectorMetric::Dot, 16, 32, 1.2f, VectorQuantization::Int8});
  m.text_indexes.push_back(TextIndexDescriptor{"t", "Person", {}});
  m.search_index_builds.push_back(SearchIndexBuildState{SstKind::TextIndex, "t", "sig", 4});
  SearchLsmState st;
  st.index_name = "t";
  st.kind = SearchIndexKind::Text;
  m.search_lsm.push_back(st);
  return m;
}

TEST(ManifestJson, RoundTripAndLabelDictPositions) {
  const Manifest m = sample();
  auto text = m.to_json();
  ASSERT_TRUE(text);
  auto back = Manifest::from_json(*text);
  ASSERT_TRUE(back) << error_text(back);
  EXPECT_EQ(*back, m);
  EXPECT_EQ(*back->to_json(), *text);
  EXPECT_EQ(back->label_dict.get("Person"), 0u);
  EXPECT_EQ(back->label_dict.name(2), "Person");
}

TEST(ManifestJson, Refusals) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"version":1,"epoch":1,"epoch":1})", "duplicate field `epoch` at line 1 column 30"},
      {R"({"epoch":1})", "missing field `version` at line 1 column 11"},
      {R"({"version":1,"epoch":1,"writer_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","created_at":"2024-05-06T05:08:09Z"})",
       "missing field `schema` at line 1 column 110"},
      {std::string(kRequiredOnly) + "x", "trailing characters at line 1 column 189"},
      {R"([7])", "invalid length 1, expected struct Manifest with 12 elements at line 1 column 3"},
      {R"("m")", "invalid type: string \"m\", expected struct Manifest at line 1 column 3"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(error_text(Manifest::from_json(text)), message) << text;
  auto bad_time = Manifest::from_json(R"({"created_at":"2024-05-06"})");
  EXPECT_EQ(error_message(bad_time), "premature end of input");
}

TEST(ManifestJson, NonFiniteFloatsAreRefusedByTheWriter) {
  Manifest m = sample();
  m.vector_indexes[0].alpha = std::nanf("");
  EXPECT_FALSE(m.to_json());
  m = sample();
  m.ssts[0].property_stats.push_back(
      {"x", 0, StatScalar{StatScalar::Float64{-INFINITY}}, std::nullopt, std::nullopt});
  EXPECT_FALSE(m.to_json());
}

WalSegmentDescriptor segment(uint64_t seq) {
  return WalSegmentDescriptor{seq, "ns/wal/" + std::to_string(seq) + ".wal", seq * 3, seq * 0x9E3779B97F4A7C15ull};
}

// One encoder fed a run of successors writes what to_json writes for each,
// whatever happened to the list in between; `reused` is how many segments
// each step may take from the step before.
TEST(ManifestEncoder, SuccessiveVersionsEncodeAsToJson) {
  struct Step {
    const char* what;
    std::function<void(Manifest&)> edit;
    size_t reused;
  };
  const std::vector<Step> steps = {
      {"first document", [](Manifest&) {}, 0},
      {"same list again", [](Manifest&) {}, 1},
      {"one appended", [](Manifest& m) { m.wal_segments.push_back(segment(2)); }, 1},
      {"three appended, other sections changed",
       [](Manifest& m) {
         for (uint64_t s : {3u, 4u, 5u}) m.wal_segments.push_back(segment(s));
         m.ssts.clear();
         m.label_dict = LabelDict::from_names({"A", "B"});
         m.epoch += 1;
       },
       2},
      {"last one's hash differs", [](Manifest& m) { m.wal_segments.back().xxh3 = 7; }, 4},
      {"middle one's last LSN differs", [](Manifest& m) { m.wal_segments[2].last_lsn += 1; }, 2},
      {"middle one's path differs, same length",
       [](Manifest& m) { m.wal_segments[1].path.back() = 'x'; }, 1},
      {"hash dropped, escaped path appended",
       [](Manifest& m) {
         m.wal_segments[4].xxh3.reset();
         m.wal_segments.push_back(WalSegmentDescriptor{9, "ns/wal/\"q\"\n\u00e9.wal", 1, 0});
       },
       4},
      {"flush: leading segments dropped",
       [](Manifest& m) { m.wal_segments.erase(m.wal_segments.begin(), m.wal_segments.begin() + 3); }, 0},
      {"one appended after the flush", [](Manifest& m) { m.wal_segments.push_back(segment(10)); }, 3},
      {"all dropped", [](Manifest& m) { m.wal_segments.clear(); }, 0},
      {"first after empty", [](Manifest& m) { m.wal_segments.push_back(segment(11)); }, 0},
  };
  Manifest m = sample();
  ManifestEncoder encoder;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    Manifest next = m.next_version(m.writer_id);
    step.edit(next);
    auto fast = encoder.encode(next);
    auto plain = next.to_json();
    ASSERT_TRUE(fast && plain);
    EXPECT_EQ(*fast, *plain);
    EXPECT_EQ(encoder.reused_last(), step.reused);
    m = std::move(next);
  }

  // A document the writer refuses is refused the same way, and the next
  // one still comes out right.
  Manifest bad = m.next_version(m.writer_id);
  bad.vector_indexes[0].alpha = std::nanf("");
  EXPECT_FALSE(encoder.encode(bad));
  m.wal_segments.push_back(segment(12));
  EXPECT_EQ(*encoder.encode(m), *m.to_json());
}

TEST(ManifestPointerJson, WriteReadAndMissingPath) {
  ManifestPointer p{5, 2, "tenants/ns/manifest/v0000000000000005.json"};
  EXPECT_EQ(p.to_json(), R"({"version":5,"epoch":2,"manifest_path":"tenants/ns/manifest/v0000000000000005.json"})");
  auto back = ManifestPointer::from_json(p.to_json() + "\n");
  ASSERT_TRUE(back) << error_text(back);
  EXPECT_EQ(*back, p);
  EXPECT_EQ(error_message(ManifestPointer::from_json(R"({"version":1,"epoch":1})")),
            "missing field `manifest_path`");
  EXPECT_EQ(error_message(ManifestPointer::from_json(R"({"manifest_path":"x"})")), "missing field `version`");
}

TEST(ManifestSuccessor, NextVersionKeepsEpochAndDeepCopies) {
  const Manifest base = sample();
  const Uuid writer = Uuid::new_v7();
  const timestamp::Timestamp before = timestamp::now();
  Manifest next = base.next_version(writer);
  EXPECT_EQ(next.version, 8u);
  EXPECT_EQ(next.epoch, 3u);
  EXPECT_EQ(next.writer_id, writer);
  EXPECT_GE(next.created_at, before);
  Manifest same = next;
  same.version = base.version;
  same.writer_id = base.writer_id;
  same.created_at = base.created_at;
  EXPECT_EQ(same, base);
  next.ssts[0].row_count = 99;
  next.schema.labels.clear();
  EXPECT_EQ(base.ssts[0].row_count, 0u);
  EXPECT_FALSE(base.schema.labels.empty());
}

TEST(ManifestEquality, OrderNanAndSignedZero) {
  Manifest a = sample();
  Manifest b = a;
  EXPECT_EQ(a, b);
  SstDescriptor other;
  other.id = Uuid::new_v7();
  a.ssts.push_back(other);
  b.ssts.insert(b.ssts.begin(), other);
  EXPECT_NE(a, b);  // same descriptors, other order

  Manifest z = sample();
  Manifest nz = z;
  nz.vector_indexes[0].alpha = -0.0f;
  z.vector_indexes[0].alpha = 0.0f;
  EXPECT_EQ(z, nz);
  z.vector_indexes[0].alpha = std::nanf("");
  const Manifest clone = z;
  EXPECT_NE(clone, z);

  EXPECT_NE(DataType::float_vector(128), DataType::float_vector(256));
  Schema s1, s2;
  s1.labels["a"] = LabelDef{"a", {}};
  s1.labels["b"] = LabelDef{"b", {}};
  s2.labels["b"] = LabelDef{"b", {}};
  s2.labels["a"] = LabelDef{"a", {}};
  EXPECT_EQ(s1, s2);
}

}  // namespace
}  // namespace velk
