#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node_property_pages_fixture.h"
#include "node_property_pages_test_util.h"

namespace velk {
namespace {

using namespace npp_test;

const NodeIdBytes kParent = nid(424242);

std::vector<uint8_t> i64_value(int64_t v) {
  std::vector<uint8_t> b = {2};
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
  return b;
}

BuiltRow row(uint32_t id, uint64_t ordinal, int64_t v) { return {nid(id), ordinal, 1, i64_value(v)}; }

std::shared_ptr<const NodePropertyPagesReader> open_built(const StoredObject& s, const NodePropertyLimits& l = {}) {
  auto r = NodePropertyPagesReader::open(s.source, l, kParent);
  EXPECT_TRUE(r) << error_of(r);
  return r ? *r : nullptr;
}

std::vector<NodeId> ids_of(std::initializer_list<uint32_t> ns) {
  std::vector<NodeId> out;
  for (auto n : ns) out.emplace_back(nid(n));
  return out;
}

TEST(NodePropertyPagesReader, FetchesNothingWithoutIdsOrNamesAndChecksCeilingsFirst) {
  auto s = store_object(build_object(kParent, 3, {{"age", {{{row(1, 0, 10), row(2, 1, 20), row(3, 2, 30)}}}}}));
  NodePropertyLimits limits;
  limits.max_query_rows = 2;
  limits.max_name_bytes = 4;
  auto r = open_built(s, limits);
  const uint64_t gets = s.gets();
  const std::vector<std::string> age = {"age"};

  auto none = r->read_projected({}, age);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->rows.empty());
  auto no_names = r->read_projected(ids_of({1, 2}), {});
  ASSERT_TRUE(no_names);
  ASSERT_EQ(no_names->rows.size(), 2u);
  EXPECT_TRUE(no_names->rows[0].properties.empty());
  EXPECT_EQ(no_names->rows[0].ordinal, std::nullopt);

  EXPECT_EQ(error_of(r->read_projected(ids_of({1, 2, 3}), age)),
            "precondition: node property batch has 3 rows, above VELKDB_NODE_PROPERTY_MAX_QUERY_ROWS=2");
  EXPECT_EQ(error_of(r->read_projected(ids_of({1}), std::vector<std::string>{"age", "", "toolong"})),
            "precondition: node property projection name has invalid 0-byte length");
  EXPECT_EQ(error_of(r->read_for_search(std::vector<std::string>{"toolong"})),
            "precondition: node property projection name has invalid 7-byte length");
  EXPECT_EQ(s.gets(), gets);

  // An id between pages, or beyond the property, fetches no page.
  auto miss = r->read_projected(ids_of({4}), age);
  ASSERT_TRUE(miss);
  EXPECT_EQ(miss->stats.pages, 0u);
  EXPECT_EQ(miss->rows[0].get("age")->kind, NodePropertySlot::Kind::Missing);

  auto two = r->read_projected(ids_of({3, 3}), age);
  ASSERT_TRUE(two) << error_of(two);
  EXPECT_EQ(*two->rows[0].get("age"), NodePropertySlot::of(Value::i64(30)));
  EXPECT_EQ(two->rows[1], two->rows[0]);
  EXPECT_EQ(two->stats.pages, 1u);
  EXPECT_EQ(two->stats.range_reads, 2u);  // the page index, then the page
}

TEST(NodePropertyPagesReader, BatchesOfSixteenPages) {
  BuiltProperty p{"n", {}};
  for (uint32_t i = 0; i < 17; ++i) p.pages.push_back({{row(10 + i, i, i)}});
  auto s = store_object(build_object(kParent, 17, {p}));
  auto r = open_built(s);
  std::vector<NodeId> ids;
  for (uint32_t i = 0; i < 17; ++i) ids.emplace_back(nid(10 + i));
  auto got = r->read_projected(ids, std::vector<std::string>{"n"});
  ASSERT_TRUE(got) << error_of(got);
  EXPECT_EQ(s.source->batches, (std::vector<size_t>{16, 1}));
  EXPECT_EQ(*got->rows[16].get("n"), NodePropertySlot::of(Value::i64(16)));

  // Two pages whose stored lengths add up past the page ceiling go apart.
  NodePropertyLimits tight;
  tight.max_page_bytes = 100;
  tight.page_target_bytes = 100;
  tight.max_value_bytes = 52;
  s.source->batches.clear();
  auto r2 = open_built(s, tight);
  ASSERT_TRUE(r2->read_for_search(std::vector<std::string>{"n"}));
  EXPECT_EQ(s.source->batches.size(), 17u);
}

TEST(NodePropertyPagesReader, DamagedPages) {
  const std::vector<std::string> both = {"a", "b"};
  struct Case {
    const char* name;
    std::vector<BuiltProperty> props;
    std::vector<uint32_t> ids;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"zstd page longer than its index says",
       {{"a", {{{row(1, 0, 1), row(2, 1, 2)}, true, 16 + 2 * 41 - 1}}}},
       {1},
       "corrupted: node property page decoded to 98 bytes, expected 97"},
      {"ordinals differ across properties",
       {{"a", {{{row(1, 0, 1)}}}}, {"b", {{{row(1, 7, 1)}}}}},
       {1},
       "corrupted: node property ordinal differs across projected properties"},
      {"equal ordinals",
       {{"a", {{{row(1, 0, 1), row(2, 0, 2)}}}}},
       {1},
       "corrupted: node property page rows are not strictly sorted"},
      {"state 1 with no value, requested",
       {{"a", {{{row(1, 0, 1), {nid(2), 1, 1, {}}}}}}},
       {2},
       "corrupted: node property encoded Value has an invalid length"},
      {"state 1 with no value, not requested", {{"a", {{{row(1, 0, 1), {nid(2), 1, 1, {}}}}}}}, {1}, "ok"},
      {"page moved from ordinal 1", {{"a", {{{row(1, 0, 1)}, false, std::nullopt, 1}}}}, {1},
       "corrupted: node property payload page checksum mismatch"},
      {"top-level Null value", {{"a", {{{{nid(1), 0, 1, {0}}}}}}}, {1},
       "corrupted: top-level Null must use the explicit property-cell state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = store_object(build_object(kParent, 3, c.props));
    auto r = open_built(s);
    std::vector<NodeId> ids;
    for (auto n : c.ids) ids.emplace_back(nid(n));
    EXPECT_EQ(error_of(r->read_projected(ids, both)), c.want);
  }
  // The verifying read decodes every value.
  auto s = store_object(build_object(kParent, 2, {{"a", {{{row(1, 0, 1), {nid(2), 1, 1, {}}}}}}}));
  EXPECT_EQ(error_of(open_built(s)->read_for_search(both)),
            "corrupted: node property encoded Value has an invalid length");
}

TEST(NodePropertyPagesReader, OpenRejectsDamagedObjects) {
  const std::string good = build_object(kParent, 2, {{"a", {{{row(1, 0, 1), row(2, 1, 2)}}}}});
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"short object", [](std::string& b) { b.resize(271); }, "corrupted: node property object has 271 bytes, below 272"},
      {"catalog byte", [](std::string& b) { b[200] ^= 1; }, "corrupted: node property catalog checksum mismatch"},
      {"footer digest", [](std::string& b) { b[b.size() - 40] ^= 1; }, "corrupted: node property footer CRC mismatch"},
      {"trailing byte", [](std::string& b) { b.push_back(0); },
       "corrupted: node property sections are not exact and contiguous"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string b = good;
    c.damage(b);
    auto s = store_object(b);
    EXPECT_EQ(error_of(NodePropertyPagesReader::open(s.source, {}, kParent)), c.want);
  }
  auto s = store_object(good);
  EXPECT_EQ(error_of(NodePropertyPagesReader::open(s.source, {}, nid(1))).substr(0, 40),
            "corrupted: node property UUID 10000000-0");

  // A damaged page fails its checksum when read.
  std::string b = good;
  b[b.size() - 81] ^= 1;  // last payload byte
  auto damaged = store_object(b);
  auto reader = NodePropertyPagesReader::open(damaged.source, {}, kParent);
  ASSERT_TRUE(reader) << error_of(reader);
  EXPECT_EQ(error_of((*reader)->read_projected(ids_of({1}), std::vector<std::string>{"a"})),
            "corrupted: node property payload page checksum mismatch");
}

}  // namespace
}  // namespace velk
