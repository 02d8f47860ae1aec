// Records rewritten around their untouched bytes equal the records decoded,
// changed and written again, and only records whose bytes a decode and
// rewrite would keep take that road.

#include "storage/record/plain_node_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json_reader.h"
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

// The record (or the error) of the general reader alone.
Result<NodeWriteRecord, json::JsonError> general_decode(std::string_view bytes) {
  setenv("VELKDB_NODE_RECORDS_READER", "1", 1);
  auto rec = NodeWriteRecord::from_json(bytes);
  unsetenv("VELKDB_NODE_RECORDS_READER");
  return rec;
}

// Whether the plain reader takes `bytes`; when it does, the general reader
// must read the same record, each value decoded from its entry's bytes, and
// so must the plain decode. Whatever the bytes, the record decodes (or
// fails) as the general reader alone decodes it, into a fresh record or
// over a used one.
bool plain_agrees(std::string_view bytes) {
  const auto general = general_decode(bytes);
  const auto decoded_now = NodeWriteRecord::from_json(bytes);
  NodeWriteRecord reused{PropertyMap{{"stale", Value::i64(1)}}, 5, {7}};
  const auto read_now = NodeWriteRecord::read_json(bytes, std::nullopt, reused);
  EXPECT_EQ(decoded_now.has_value(), general.has_value()) << bytes;
  EXPECT_EQ(read_now.has_value(), general.has_value()) << bytes;
  if (general && decoded_now && read_now) {
    EXPECT_EQ(*decoded_now, *general) << bytes;
    EXPECT_EQ(reused, *general) << bytes;
  } else if (!general && !decoded_now && !read_now) {
    EXPECT_EQ(decoded_now.error(), general.error()) << bytes;
    EXPECT_EQ(read_now.error(), general.error()) << bytes;
  }
  PlainNodeRecord plain;
  NodeWriteRecord fast{PropertyMap{{"stale", Value::i64(1)}}, 5, {7}};
  const bool decodes = decode_plain_node_record(bytes, fast);
  if (!read_plain_node_record(bytes, plain)) {
    EXPECT_FALSE(decodes) << bytes;
    return false;
  }
  EXPECT_TRUE(decodes) << bytes;
  EXPECT_TRUE(general.has_value()) << bytes;
  if (!general) return true;
  if (decodes) EXPECT_EQ(fast, *general) << bytes;
  PropertyMap decoded;
  for (const auto& e : plain.entries) {
    json::Reader r(PlainNodeRecord::value_bytes(e));
    auto v = Value::from_json(r);
    EXPECT_TRUE(v && r.finish()) << bytes;
    if (v) decoded.insert(std::string(e.name), std::move(*v));
  }
  EXPECT_EQ(decoded.size(), plain.entries.size()) << bytes;
  EXPECT_EQ((NodeWriteRecord{std::move(decoded), plain.schema_version, plain.labels}), *general) << bytes;
  return true;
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
    plain_agrees(bytes);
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
      R"({"properties":{"a":1.50},"schema_version":1,"labels":[0]})",
      R"({"properties":{"a":1e2},"schema_version":1,"labels":[0]})",
      R"({"properties":{"a":0.10000000000000001},"schema_version":1,"labels":[0]})",
      R"({"properties":{"a":9223372036854775808},"schema_version":1,"labels":[0]})",
      R"({"properties":{"a":"\u0041"},"schema_version":1,"labels":[0]})",
      R"({"properties":{"a\/":"x"},"schema_version":1,"labels":[0]})",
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

TEST(PlainNodeRecord, DecodedEntriesReadAsTheGeneralReaderReadsThem) {
  // Our writer's records: every scalar kind, numbers at their edges and
  // floats of both written forms, text with and without non-ASCII bytes.
  const std::vector<PropertyMap> written_props = {
      PropertyMap{},
      PropertyMap{{"age", Value::i64(-12)}, {"name", Value::str("person 7")}, {"p", Value::i64(7)}},
      PropertyMap{{"a", Value::boolean(true)}, {"n", Value::null()}, {"p", Value::f64(-0.0)}, {"z", Value::str("")}},
      PropertyMap{{"p", Value::i64(std::numeric_limits<int64_t>::min())}, {"q", Value::i64(INT64_MAX)}},
      PropertyMap{{"p", Value::f64(1e300)}, {"q", Value::f64(0.1)}, {"r", Value::f64(1.5e-300)}, {"s", Value::f64(1.0)}},
      PropertyMap{{"p", Value::f64(123456789.125)}, {"q", Value::f64(1e15)}, {"r", Value::f64(1e16)}, {"s", Value::f64(-2e-5)}},
      PropertyMap{{"caf\u00e9", Value::str("\u65e5\u672c")}, {"p", Value::i64(1000000000000000000)}},
  };
  for (const auto& props : written_props) {
    for (uint64_t version : {uint64_t{0}, uint64_t{42}, std::numeric_limits<uint64_t>::max()}) {
      for (const auto& labels : {std::vector<uint32_t>{}, std::vector<uint32_t>{0, 3, UINT32_MAX}}) {
        std::string bytes;
        ASSERT_TRUE(write_node_record(props, version, labels, bytes).has_value());
        EXPECT_TRUE(plain_agrees(bytes)) << "refused a written record " << bytes;
      }
    }
  }
  // Numbers in every form: taken exactly when in written form, and then
  // read alike (an integer past the signed range reads as a float, so it is
  // not in written form).
  const std::pair<const char*, bool> numbers[] = {
      {"0", true}, {"-1", true}, {"-0", false}, {"-0.0", true}, {"0.0", true}, {"0.5", true}, {"1.0", true},
      {"1.50", false}, {"1E5", false}, {"1e+5", false}, {"1.0e20", false}, {"1e+20", true}, {"1.0e+20", false}, {"1e-6", true},
      {"-1.5e-3", false}, {"-0.0015", true}, {"999999999999999999", true}, {"-999999999999999999", true},
      {"1000000000000000000", true}, {"9223372036854775807", true},
      {"9223372036854775808", false}, {"-9223372036854775808", true}, {"-9223372036854775809", false},
      {"18446744073709551615", false}, {"123456789012345678901234567890", false}, {"0.1", true},
      {"0.10000000000000001", false}, {"1e400", false}, {"1e-400", false}, {"01", false}, {"1.", false},
      {".5", false}, {"-", false}, {"1e", false}, {"+1", false}, {"0x10", false}, {"1-2", false},
  };
  for (const auto& [number, taken] : numbers) {
    const std::string bytes = fmt::format(R"({{"properties":{{"p":{}}},"schema_version":1,"labels":[0]}})", number);
    EXPECT_EQ(plain_agrees(bytes), taken) << number;
  }
  // Escapes, unicode, nesting, duplicate and unordered names: the general
  // reader's business.
  const char* handed_on[] = {
      R"({"properties":{"name":"a\"b","p":1},"schema_version":1,"labels":[0]})",
      R"({"properties":{"name":"caf\u00e9"},"schema_version":1,"labels":[0]})",
      R"({"properties":{"n\u00e9":1,"p":2},"schema_version":1,"labels":[0]})",
      "{\"properties\":{\"other\":\"bad \xc3\",\"p\":1},\"schema_version\":1,\"labels\":[0]}",
      R"({"properties":{"list":[1,2.5,"x"],"p":1},"schema_version":1,"labels":[0]})",
      R"({"properties":{"map":{"k":[{}]},"p":1},"schema_version":1,"labels":[0]})",
      R"({"properties":{"p":1,"p":2},"schema_version":1,"labels":[0]})",
      R"({"properties":{"p":1,"name":"a"},"schema_version":1,"labels":[0]})",
      R"({"properties":{"p":1},"schema_version":18446744073709551616,"labels":[0]})",
      R"({"properties":{"p":1},"schema_version":1,"labels":[1,]})",
      R"({"properties":{"p":1},"schema_version":1,"labels":[0],"x":1})",
  };
  for (const char* bytes : handed_on) EXPECT_FALSE(plain_agrees(bytes)) << bytes;
  // Every cut and one-byte changes everywhere: whatever is taken agrees.
  const std::string good =
      "{\"properties\":{\"age\":-12.5,\"name\":\"caf\xc3\xa9 7\",\"p\":7,\"q\":true},\"schema_version\":9,"
      "\"labels\":[0,12]}";
  ASSERT_TRUE(plain_agrees(good));
  for (size_t cut = 0; cut < good.size(); ++cut) EXPECT_FALSE(plain_agrees(good.substr(0, cut))) << cut;
  for (size_t at = 0; at < good.size(); ++at) {
    for (char c : {'"', '\\', ',', ':', '}', ']', '{', '0', '9', '-', '.', 'e', 'E', 'x', ' ', '\x01', '\x80', '\xc3'}) {
      std::string bad = good;
      bad[at] = c;
      plain_agrees(bad);
    }
  }
}

}  // namespace
}  // namespace velk
