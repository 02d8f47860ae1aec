// Stored record bytes are taken for a record exactly when writing the
// record gives them, whatever form the bytes take.

#include "storage/record/node_record_match.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "storage/record/write_record.h"

namespace velk {
namespace {

// What a merge would otherwise do: write the record and compare.
bool written_as(const NodeWriteRecord& record, std::string_view bytes, std::pair<size_t, size_t>& at) {
  std::string out;
  if (!write_node_record(record.properties, record.schema_version, record.labels, out, &at)) return false;
  return out == bytes;
}

void expect_answers_as_writing(const NodeWriteRecord& record, std::string_view bytes) {
  std::pair<size_t, size_t> expected{0, 0};
  std::pair<size_t, size_t> got{99, 99};
  const bool same = written_as(record, bytes, expected);
  EXPECT_EQ(node_record_writes(record, bytes, got), same) << bytes;
  if (same) EXPECT_EQ(got, expected) << bytes;
}

// Empty for a record the writer refuses (a NaN).
std::string written(const NodeWriteRecord& record) {
  std::string out;
  if (!write_node_record(record.properties, record.schema_version, record.labels, out)) return {};
  return out;
}

TEST(NodeRecordMatch, TakesBytesExactlyWhenWritingTheRecordGivesThem) {
  const NodeWriteRecord base{PropertyMap{{"a", Value::f64(1.5)}, {"b", Value::str("x")}, {"c", Value::i64(-5)}}, 3,
                             {0, 9}};
  // Bytes that read as the record (or nearly) but are not what it writes,
  // and bytes it writes.
  const char* texts[] = {
      R"({"properties":{"a":1.5,"b":"x","c":-5},"schema_version":3,"labels":[0,9]})",
      R"({"properties":{"a":1.50,"b":"x","c":-5},"schema_version":3,"labels":[0,9]})",
      R"({"properties":{"a":15e-1,"b":"x","c":-5},"schema_version":3,"labels":[0,9]})",
      R"({"properties":{"a":1.5,"b":"\u0078","c":-5},"schema_version":3,"labels":[0,9]})",
      R"({"properties":{"a":1.5,"c":-5,"b":"x"},"schema_version":3,"labels":[0,9]})",
      R"({"properties": {"a":1.5,"b":"x","c":-5},"schema_version":3,"labels":[0,9]})",
      R"({"properties":{"a":1.5,"b":"x","c":-5},"schema_version":4,"labels":[0,9]})",
      R"({"properties":{"a":1.5,"b":"x","c":-5},"schema_version":3,"labels":[9,0]})",
      R"({"properties":{"a":1.5,"b":"x","c":-5},"schema_version":3,"labels":[0]})",
      R"({"properties":{"a":1.5,"b":"x"},"schema_version":3,"labels":[0,9]})",
      R"({"properties":{"a":1.5,"b":"x","c":-5,"d":null},"schema_version":3,"labels":[0,9]})",
      R"({"properties":{"a":1.5,"b":"x","c":-5.0},"schema_version":3,"labels":[0,9]})",
      R"({"properties":{"a":1.5,"b":"xx","c":-5},"schema_version":3,"labels":[0,9]})",
      R"({"properties":{"a":1.5,"b":true,"c":-5},"schema_version":3,"labels":[0,9]})",
      R"({"properties":{"a":1.5,"b":"x","c":-5},"labels":[0,9],"schema_version":3})",
      R"([{"a":1.5,"b":"x","c":-5},3,[0,9]])",
      "",
  };
  for (const char* t : texts) expect_answers_as_writing(base, t);
  std::pair<size_t, size_t> at;
  EXPECT_TRUE(node_record_writes(base, texts[0], at));
  EXPECT_EQ(std::string_view(texts[0]).substr(at.first, at.second), R"({"a":1.5,"b":"x","c":-5})");

  // Values at their edges against the bytes of their neighbours: each
  // record against every record's bytes.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Value> values = {
      Value(),           Value::boolean(true),  Value::boolean(false),   Value::i64(0),
      Value::i64(1),     Value::i64(-1),        Value::i64(INT64_MIN),   Value::i64(INT64_MAX),
      Value::f64(0.0),   Value::f64(-0.0),      Value::f64(1.0),         Value::f64(0.1),
      Value::f64(1e21),  Value::f64(1e-7),      Value::f64(123456.789),  Value::f64(std::nextafter(0.1, 1.0)),
      Value::f64(nan),   Value::str(""),        Value::str("1"),         Value::str("tab\there"),
      Value::str("q\""), Value::str("caf\u00e9"), Value::str("\xff"),     Value::str("true"),
      Value::date(3),    Value::list({Value::i64(1)}), Value::map(PropertyMap{{"k", Value::str("v")}}),
      Value::vec({1.0f, 2.0f}),  Value::datetime(-5), Value::bytes({0, 255}),
  };
  std::vector<NodeWriteRecord> records;
  for (const Value& v : values) {
    records.push_back(NodeWriteRecord{PropertyMap{{"v", v}}, 1, {0}});
    records.push_back(NodeWriteRecord{PropertyMap{{"a", Value::i64(2)}, {"v", v}, {"w", v}}, 1, {}});
  }
  records.push_back(NodeWriteRecord{PropertyMap{}, 0, {}});
  records.push_back(NodeWriteRecord{PropertyMap{{"n\"q", Value::i64(1)}}, 1, {0}});
  std::vector<std::string> bytes;
  for (const NodeWriteRecord& r : records) bytes.push_back(written(r));
  // Bytes no writer gives: a NaN spelled as the value writer cannot.
  bytes.push_back(R"({"properties":{"v":null},"schema_version":1,"labels":[0]})");
  bytes.push_back(R"({"properties":{"v":1e21},"schema_version":1,"labels":[0]})");
  bytes.push_back(R"({"properties":{"v":0.10000000000000001},"schema_version":1,"labels":[0]})");
  bytes.push_back(R"({"properties":{"v":-0},"schema_version":1,"labels":[0]})");
  for (const NodeWriteRecord& r : records) {
    for (const std::string& b : bytes) expect_answers_as_writing(r, b);
  }

  // Random plain records against their own bytes and those of a record
  // one value away.
  std::mt19937_64 rng(11);
  for (int round = 0; round < 2000; ++round) {
    NodeWriteRecord r{PropertyMap{}, rng() % 3, {}};
    for (size_t n = rng() % 5; n > 0; --n) {
      const std::string name(1, static_cast<char>('a' + rng() % 6));
      switch (rng() % 4) {
        case 0: r.properties.insert(name, Value::i64(static_cast<int64_t>(rng() % 2000) - 1000)); break;
        case 1: r.properties.insert(name, Value::f64(static_cast<double>(rng() % 2000) / 16 - 60)); break;
        case 2: r.properties.insert(name, Value::str(std::string(rng() % 4, 'p'))); break;
        default: r.properties.insert(name, Value::boolean(rng() % 2 == 0)); break;
      }
    }
    if (rng() % 2) r.labels.push_back(static_cast<uint32_t>(rng() % 4));
    NodeWriteRecord near = r;
    if (!near.properties.empty() && rng() % 2) {
      const std::string name(near.properties.entries()[rng() % near.properties.size()].first);
      const Value* v = near.properties.get(name);
      if (const double* d = v->as_f64()) {
        near.properties.insert(name, Value::f64(std::nextafter(*d, 1e9)));
      } else if (const int64_t* i = v->as_i64()) {
        near.properties.insert(name, Value::f64(static_cast<double>(*i)));
      } else {
        near.properties.insert(name, Value::str("q"));
      }
    } else {
      near.schema_version += 1;
    }
    expect_answers_as_writing(r, written(r));
    expect_answers_as_writing(r, written(near));
  }
}

}  // namespace
}  // namespace velk
