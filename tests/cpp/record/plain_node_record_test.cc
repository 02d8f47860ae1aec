// Records rewritten around their untouched bytes equal the records decoded,
// changed and written again, and only records whose bytes a decode and
// rewrite would keep take that road.

#include "storage/record/plain_node_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "storage/record/write_record.h"

namespace velk {
namespace {

std::string written(const PropertyMap& properties, uint64_t version, const std::vector<uint32_t>& labels) {
  std::string out;
  EXPECT_TRUE(write_node_record(properties, version, labels, out).has_value());
  return out;
}

// What the decode road gives: the record read, the edits inserted, written
// under schema version 1.
std::string rewritten(std::string_view bytes, const std::vector<std::pair<std::string, Value>>& edits) {
  auto rec = NodeWriteRecord::from_json(bytes);
  EXPECT_TRUE(rec.has_value()) << bytes;
  if (!rec) return {};
  for (const auto& [name, value] : edits) rec->properties.insert(name, value);
  return written(rec->properties, 1, rec->labels);
}

std::string spliced(const PlainNodeRecord& rec, const std::vector<std::pair<std::string, Value>>& edits) {
  std::vector<std::pair<std::string_view, const Value*>> views;
  for (const auto& [name, value] : edits) views.emplace_back(name, &value);
  std::string out;
  write_spliced_node_record(rec, views, 1, out);
  return out;
}

Value random_value(std::mt19937_64& rng, bool plain_only) {
  static const char* texts[] = {"", "a", "n", "person7@example.org", "caf\u00e9 \u65e5\u672c", "tab\there",
                                "q\"uote", "back\\slash", "\x01", "/"};
  static const int64_t ints[] = {0, 1, -1, 42, -999999999999999999, 999999999999999999, 1000000000000000000,
                                 INT64_MIN, INT64_MAX};
  switch (rng() % (plain_only ? 4 : 8)) {
    case 0:
      return Value::str(texts[rng() % std::size(texts)]);
    case 1:
      return Value::i64(ints[rng() % std::size(ints)]);
    case 2:
      return Value::boolean(rng() % 2 == 0);
    case 3:
      return Value();
    case 4:
      return Value::f64(static_cast<double>(rng() % 1000) / 8);
    case 5:
      return Value::list({Value::i64(1), Value::str("x")});
    case 6:
      return Value::date(static_cast<int32_t>(rng() % 20000));
    default:
      return Value::map(PropertyMap{{"k", Value::str("v")}});
  }
}

TEST(PlainNodeRecord, SplicedRecordsEqualTheDecodedRoad) {
  std::mt19937_64 rng(7);
  static const char* names[] = {"a", "age", "email", "name", "z", "\u00e9t\u00e9", "n\"q", "Name", "_id2"};
  size_t accepted = 0;
  size_t refused = 0;
  PlainNodeRecord rec;
  for (int round = 0; round < 3000; ++round) {
    const bool plain_only = round % 2 == 0;
    PropertyMap props;
    for (size_t n = rng() % 6; n > 0; --n) props.insert(names[rng() % std::size(names)], random_value(rng, plain_only));
    std::vector<uint32_t> labels;
    for (uint32_t l = 0; l < 6; ++l) {
      if (rng() % 3 == 0) labels.push_back(rng() % 2 ? l : UINT32_MAX - l);
    }
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    const std::string bytes = written(props, rng() % 3, labels);
    std::vector<std::pair<std::string, Value>> edits;
    for (size_t n = rng() % 4; n > 0; --n) {
      const std::string name = names[rng() % std::size(names)];
      if (std::none_of(edits.begin(), edits.end(), [&](const auto& e) { return e.first == name; })) {
        edits.emplace_back(name, random_value(rng, true));
      }
    }
    std::sort(edits.begin(), edits.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    SCOPED_TRACE(bytes);
    if (!read_plain_node_record(bytes, rec)) {
      ++refused;
      continue;
    }
    ++accepted;
    EXPECT_EQ(rec.labels, labels);
    EXPECT_EQ(spliced(rec, {}), rewritten(bytes, {}));
    EXPECT_EQ(spliced(rec, edits), rewritten(bytes, edits));
  }
  // Both roads are exercised.
  EXPECT_GT(accepted, 1000u);
  EXPECT_GT(refused, 500u);
}

TEST(PlainNodeRecord, RefusesBytesADecodeWouldRewrite) {
  PlainNodeRecord rec;
  ASSERT_TRUE(read_plain_node_record(R"({"properties":{"a":-5,"b":"x","c":null,"d":true},"schema_version":3,"labels":[0,9]})", rec));
  ASSERT_TRUE(read_plain_node_record(R"({"properties":{},"schema_version":1,"labels":[]})", rec));
  // Each is a record a decode reads, but writes back otherwise (or not a
  // record of the one form at all).
  const char* refused[] = {
      R"({"properties":{"a":1},"schema_version":1,"labels":[0]} )",
      R"({"properties": {"a":1},"schema_version":1,"labels":[0]})",
      R"({"properties":{"b":1,"a":2},"schema_version":1,"labels":[0]})",
      R"({"properties":{"a":1,"a":2},"schema_version":1,"labels":[0]})",
      R"({"properties":{"a":-0},"schema_version":1,"labels":[0]})",
      R"({"properties":{"a":1.0},"schema_version":1,"labels":[0]})",
      R"({"properties":{"a":1e2},"schema_version":1,"labels":[0]})",
      R"({"properties":{"a":"\u0041"},"schema_version":1,"labels":[0]})",
      R"({"properties":{"a\/":"x"},"schema_version":1,"labels":[0]})",
      R"({"properties":{"a":1000000000000000000},"schema_version":1,"labels":[0]})",
      R"({"properties":{"a":[1]},"schema_version":1,"labels":[0]})",
      R"({"properties":{"a":{"$date":3}},"schema_version":1,"labels":[0]})",
      R"({"properties":{"a":1},"schema_version":01,"labels":[0]})",
      R"({"properties":{"a":1},"schema_version":1,"labels":[3,1]})",
      R"({"properties":{"a":1},"schema_version":1,"labels":[1,1]})",
      R"({"properties":{"a":1},"schema_version":1,"labels":[4294967296]})",
      R"({"properties":{"a":1},"labels":[0],"schema_version":1})",
      R"({"properties":{"a":1},"schema_version":1})",
      R"([{"a":1},1,[0]])",
      "{\"properties\":{\"a\":\"\xff\"},\"schema_version\":1,\"labels\":[0]}",
  };
  for (const char* bytes : refused) EXPECT_FALSE(read_plain_node_record(bytes, rec)) << bytes;
  EXPECT_TRUE(is_plain_edit_value(Value::f64(2.5)));
  EXPECT_FALSE(is_plain_edit_value(Value::f64(std::numeric_limits<double>::infinity())));
  EXPECT_FALSE(is_plain_edit_value(Value::list({})));
}

}  // namespace
}  // namespace velk
