// Node record batches: typed columns, overflow text, tombstones, splits, and
// batches built in slices.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "node_sst_fixture.h"
#include "storage/sst/nodes/node_batch_builder.h"
#include "storage/sst/nodes/node_sst_format.h"
#include "storage/sst/nodes/node_sst_writer.h"

namespace velk {
namespace {

using namespace node_sst_fixture;

struct Built {
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  const arrow::RecordBatch& one() const { return *batches.at(0); }
};

Built build(const std::vector<PropertyDefRepr>& props, const std::vector<NodeSstRow>& rows,
            uint64_t limit = kNodeBatchOffsetLimit) {
  auto r = build_node_record_batch(node_sst::arrow_schema(props), props, rows, limit);
  EXPECT_TRUE(r) << r.error().to_string();
  return Built{r ? std::move(*r) : std::vector<std::shared_ptr<arrow::RecordBatch>>{}};
}

std::string overflow_at(const arrow::RecordBatch& b, int64_t row) {
  auto col = std::static_pointer_cast<arrow::StringArray>(b.GetColumnByName("__overflow_json"));
  return col->IsNull(row) ? "<null>" : std::string(col->GetView(row));
}

TEST(NodeBatchBuilder, FlushLayoutAndOverflowText) {
  const NodeId id = id_first(1);
  auto built = build({}, {live(id, 9, {{"b", Value::str("x")}, {"a", Value::i64(1)}}, {3, 1, 3}, 4),
                          live(id_first(2), 10, {}), tombstone(id_first(3), 11)});
  const auto& b = built.one();
  ASSERT_EQ(b.num_columns(), 6);
  EXPECT_EQ(overflow_at(b, 0), R"({"a":1,"b":"x"})");
  EXPECT_EQ(overflow_at(b, 1), "<null>");  // never the text {}
  auto labels = std::static_pointer_cast<arrow::ListArray>(b.GetColumnByName("__labels"));
  auto ids = std::static_pointer_cast<arrow::UInt32Array>(labels->value_slice(0));
  EXPECT_EQ((std::vector<uint32_t>{ids->Value(0), ids->Value(1), ids->Value(2)}), (std::vector<uint32_t>{3, 1, 3}));
  // The tombstone: flag set, empty valid label list, null overflow, version 0.
  EXPECT_TRUE(std::static_pointer_cast<arrow::BooleanArray>(b.GetColumnByName("tombstone"))->Value(2));
  EXPECT_FALSE(labels->IsNull(2));
  EXPECT_EQ(labels->value_length(2), 0);
  EXPECT_EQ(overflow_at(b, 2), "<null>");
  auto versions = std::static_pointer_cast<arrow::UInt64Array>(b.GetColumnByName("__schema_version"));
  EXPECT_EQ(versions->Value(0), 4u);
  EXPECT_EQ(versions->Value(2), 0u);
  EXPECT_EQ(std::static_pointer_cast<arrow::UInt64Array>(b.GetColumnByName("lsn"))->Value(2), 11u);
}

TEST(NodeBatchBuilder, DeclaredColumnsAndCaseSensitiveNames) {
  const std::vector<PropertyDefRepr> props = {{"age", DataTypeKind::Int64}, {"q", DataType::int8_vector(4)},
                                              {"emb", DataType::float_vector(3)}, {"j", DataTypeKind::Json}};
  auto built = build(props, {live(id_first(1), 1,
                                  {{"Age", Value::i64(5)}, {"q", Value::vec_i8({1, -2, 3, -4}, 0.5f)},
                                   {"j", Value::str("a")}, {"u", Value::null()}}),
                             live(id_first(2), 2, {{"age", Value::i64(6)}, {"j", Value::null()}})});
  const auto& b = built.one();
  auto age = std::static_pointer_cast<arrow::Int64Array>(b.GetColumnByName("prop_age"));
  EXPECT_TRUE(age->IsNull(0));
  EXPECT_EQ(age->Value(1), 6);
  // "Age" is not "age"; an undeclared Null is kept as null.
  EXPECT_EQ(overflow_at(b, 0), R"({"Age":5,"u":null})");
  auto q = std::static_pointer_cast<arrow::FixedSizeBinaryArray>(b.GetColumnByName("prop_q"));
  const std::string cell(reinterpret_cast<const char*>(q->GetValue(0)), 8);
  EXPECT_EQ(cell, std::string("\x00\x00\x00\x3F\x01\xFE\x03\xFC", 8));
  auto emb = std::static_pointer_cast<arrow::FixedSizeListArray>(b.GetColumnByName("prop_emb"));
  EXPECT_TRUE(emb->IsNull(0));
  auto emb_values = std::static_pointer_cast<arrow::FloatArray>(emb->values());
  ASSERT_EQ(emb_values->length(), 6);
  EXPECT_EQ(emb_values->null_count(), 0);
  EXPECT_EQ(emb_values->Value(0), 0.0f);
  auto j = std::static_pointer_cast<arrow::StringArray>(b.GetColumnByName("prop_j"));
  EXPECT_EQ(j->GetView(0), "\"a\"");
  EXPECT_TRUE(j->IsNull(1));  // Null is a null cell, not the text null
}

TEST(NodeBatchBuilder, RefusedValuesMoveToOverflowWithANullCell) {
  struct Case {
    DataType type;
    Value value;
    std::string overflow;
  };
  const std::vector<Case> cases = {
      {DataTypeKind::Int32, Value::i64(2147483648), R"({"p":2147483648})"},
      {DataTypeKind::Float32, Value::f64(1e39), R"({"p":1e+39})"},
      {DataTypeKind::Float64, Value::i64(3), R"({"p":3})"},
      {DataTypeKind::Int64, Value::f64(1.5), R"({"p":1.5})"},
      {DataTypeKind::Date32, Value::i64(-2147483649), R"({"p":-2147483649})"},
      {DataType::float_vector(3), Value::vec({1.0f, 2.0f}), R"({"p":[1.0,2.0]})"},
      {DataType::float_vector(3), Value::vec_i8({1, 2, 3}, 1.0f), ""},
      {DataType::int8_vector(4), Value::vec({0, 0, 0, 0, 0}), R"({"p":[0.0,0.0,0.0,0.0,0.0]})"},
      {DataType::int8_vector(4), Value::vec_i8({1}, 1.0f), ""},
      {DataTypeKind::Bool, Value::str("x"), R"({"p":"x"})"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto built = build({{"p", c.type}}, {live(id_first(1), 1, {{"p", c.value}})});
    ASSERT_FALSE(built.batches.empty());
    const auto& b = built.one();
    EXPECT_TRUE(b.GetColumnByName("prop_p")->IsNull(0)) << "case " << i;
    const std::string text = overflow_at(b, 0);
    if (!c.overflow.empty()) {
      EXPECT_EQ(text, c.overflow) << "case " << i;
    }
    EXPECT_EQ(text.rfind(R"({"p":)", 0), 0u) << "case " << i << ": " << text;
  }
}

TEST(NodeBatchBuilder, AcceptedBoundaryValues) {
  auto built = build({{"i", DataTypeKind::Int32}, {"f", DataTypeKind::Float32}, {"d", DataTypeKind::Date32},
                      {"t", DataTypeKind::TimestampMicrosUtc}, {"v", DataType::int8_vector(4)}},
                     {live(id_first(1), 1,
                           {{"i", Value::i64(-2147483648)}, {"f", Value::f64(3.4028235e38)}, {"d", Value::i64(12)},
                            {"t", Value::i64(77)}, {"v", Value::vec({0, 0, 0, 0})}}),
                      live(id_first(2), 2,
                           {{"i", Value::i64(2147483647)}, {"f", Value::f64(-0.0)}, {"d", Value::date(-3)},
                            {"t", Value::datetime(-5)}}),
                      live(id_first(3), 3, {{"f", Value::f64(1e-50)}})});
  const auto& b = built.one();
  EXPECT_EQ(overflow_at(b, 0), "<null>");
  EXPECT_EQ(overflow_at(b, 1), "<null>");
  auto i = std::static_pointer_cast<arrow::Int32Array>(b.GetColumnByName("prop_i"));
  EXPECT_EQ(i->Value(0), INT32_MIN);
  EXPECT_EQ(i->Value(1), INT32_MAX);
  auto f = std::static_pointer_cast<arrow::FloatArray>(b.GetColumnByName("prop_f"));
  EXPECT_EQ(f->Value(0), std::numeric_limits<float>::max());
  EXPECT_TRUE(std::signbit(f->Value(1)));
  EXPECT_EQ(f->Value(2), 0.0f);
  EXPECT_EQ(std::static_pointer_cast<arrow::Date32Array>(b.GetColumnByName("prop_d"))->Value(1), -3);
  EXPECT_EQ(std::static_pointer_cast<arrow::TimestampArray>(b.GetColumnByName("prop_t"))->Value(0), 77);
  auto v = std::static_pointer_cast<arrow::FixedSizeBinaryArray>(b.GetColumnByName("prop_v"));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v->GetValue(0)), 8), std::string(8, '\0'));
}

TEST(NodeBatchBuilder, BadPayloadFailsTheCallWithTheJsonError) {
  std::vector<NodeSstRow> rows = {live(id_first(1), 1, {}),
                                  NodeSstRow{std::make_shared<const std::string>("{nope"), id_first(2), 2}};
  auto r = build_node_record_batch(node_sst::arrow_schema({}), {}, rows);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageError::Kind::Json);
}

TEST(NodeBatchBuilder, SplitsBeforeAnOffsetColumnPassesTheLimit) {
  // Each row's overflow text is 15 bytes; a limit of 40 holds two rows.
  std::vector<NodeSstRow> rows;
  for (uint8_t i = 1; i <= 5; ++i) rows.push_back(live(id_first(i), i, {{"a", Value::i64(1)}, {"b", Value::str("x")}}));
  auto built = build({}, rows, 40);
  ASSERT_EQ(built.batches.size(), 3u);
  EXPECT_EQ(built.batches[0]->num_rows(), 2);
  EXPECT_EQ(built.batches[1]->num_rows(), 2);
  EXPECT_EQ(built.batches[2]->num_rows(), 1);
  auto ids = std::static_pointer_cast<arrow::FixedSizeBinaryArray>(built.batches[2]->GetColumnByName("node_id"));
  EXPECT_EQ(ids->GetValue(0)[0], 5);
  // A single row beyond the limit cannot be split.
  auto r = build_node_record_batch(node_sst::arrow_schema({}), {}, rows, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageError::Kind::Invariant);
}

TEST(NodeBatchBuilder, SlicesBuildWhatOnePassBuilds) {
  // Declared columns of every layout the join has to put together (fixed
  // lists, fixed binary, offsets, lists of label ids), refused values,
  // tombstones, rows without properties or labels.
  const std::vector<PropertyDefRepr> props = {{"age", DataTypeKind::Int64},
                                              {"name", DataTypeKind::Utf8},
                                              {"emb", DataType::float_vector(3)},
                                              {"q", DataType::int8_vector(4)},
                                              {"j", DataTypeKind::Json}};
  std::vector<NodeSstRow> rows;
  for (uint64_t i = 1; i <= 50; ++i) {
    if (i % 7 == 0) {
      rows.push_back(tombstone(id_seq(i), i));
      continue;
    }
    PropertyMap p;
    if (i % 3) p.insert("age", i % 5 ? Value::i64(static_cast<int64_t>(i)) : Value::f64(0.5));
    if (i % 4) p.insert("name", Value::str(std::string(i % 9, 'n')));
    if (i % 2) p.insert("emb", Value::vec({1.0f, static_cast<float>(i), 3.0f}));
    if (i % 6 == 1) p.insert("q", Value::vec_i8({1, -2, 3, static_cast<int8_t>(i)}, 0.25f));
    if (i % 5 == 2) p.insert("j", Value::str("j" + std::to_string(i)));
    if (i % 8 == 3) p.insert("note", Value::str("x"));
    std::vector<uint32_t> labels;
    for (uint32_t l = 0; l < i % 4; ++l) labels.push_back(l);
    rows.push_back(live(id_seq(i), i, std::move(p), labels));
  }
  const auto schema = node_sst::arrow_schema(props);
  auto same = [](const auto& one, const auto& sliced) {
    ASSERT_EQ(sliced.has_value(), one.has_value());
    if (!one) {
      EXPECT_EQ(sliced.error().to_string(), one.error().to_string());
      return;
    }
    ASSERT_EQ(sliced->size(), one->size());
    for (size_t b = 0; b < one->size(); ++b) {
      ASSERT_TRUE((*sliced)[b]->Equals(*(*one)[b])) << "batch " << b;
    }
  };
  // Limits: none; one the whole batch passes but no slice does (the single
  // pass splits); one that a single row passes.
  for (const uint64_t limit : {kNodeBatchOffsetLimit, uint64_t{120}, uint64_t{10}}) {
    for (const size_t slices : {2u, 3u, 4u, 64u}) {
      SCOPED_TRACE(::testing::Message() << "limit " << limit << ", " << slices << " slices");
      auto one = build_node_record_batch(schema, props, rows, limit);
      if (limit == 120) {
        ASSERT_TRUE(one);
        EXPECT_GT(one->size(), 1u);
      }
      same(one, build_node_record_batch_in_slices(schema, props, rows, slices, limit));
    }
  }
  {
    // Two bad payloads in different slices: the first by row fails the call.
    std::vector<NodeSstRow> bad = rows;
    bad[40].payload = SharedBytes(std::string_view("{late"));
    bad[20].payload = SharedBytes(std::string_view("{\"properties\":7}"));
    auto one = build_node_record_batch(schema, props, bad);
    ASSERT_FALSE(one);
    same(one, build_node_record_batch_in_slices(schema, props, bad, 4));
  }
  // Through the table writer: the same file.
  auto file = [&](size_t slices) {
    NodeSstWriterOptions options;
    options.build_slices = slices;
    auto writer = NodeSstWriter::create(LabelDef{"", props}, options, 16);
    EXPECT_TRUE(writer);
    if (!writer) return std::string();
    for (const NodeSstRow& row : rows) {
      (*writer)->push(row);
      if ((*writer)->pending_full()) EXPECT_TRUE((*writer)->write_batch());
    }
    auto out = NodeSstWriter::finish(std::move(*writer));
    EXPECT_TRUE(out);
    return out ? std::string(out->bytes.view()) : std::string();
  };
  const std::string one_pass = file(1);
  ASSERT_FALSE(one_pass.empty());
  EXPECT_TRUE(file(4) == one_pass);
}

TEST(NodeBatchBuilder, DecodedRowsBuildWhatPayloadsBuild) {
  // Rows handed over decoded size their text and bytes columns up front;
  // the batches must be those the payloads alone build: text far past the
  // per-row guess, values a column refuses, rows without the property,
  // tombstones, and limits at which the batch splits.
  const std::vector<PropertyDefRepr> props = {
      {"body", DataTypeKind::Utf8}, {"raw", DataTypeKind::Binary}, {"wide", DataTypeKind::LargeUtf8}};
  std::vector<NodeWriteRecord> records;
  for (uint64_t i = 1; i <= 40; ++i) {
    PropertyMap p;
    if (i % 5) p.insert("body", i % 7 == 3 ? Value::i64(static_cast<int64_t>(i)) : Value::str(std::string(40 * i, 'b')));
    if (i % 3) p.insert("raw", Value::bytes(std::vector<uint8_t>(i, static_cast<uint8_t>(i))));
    if (i % 4 == 1) p.insert("wide", Value::str(std::string(300, 'w')));
    records.push_back(NodeWriteRecord{std::move(p), 1, {0}});
  }
  std::vector<NodeSstRow> payloads, decoded;
  for (size_t i = 0; i < records.size(); ++i) {
    if (i % 9 == 8) {
      payloads.push_back(tombstone(id_seq(i + 1), i + 1));
      decoded.push_back(payloads.back());
      continue;
    }
    payloads.push_back(NodeSstRow{*records[i].to_json(), id_seq(i + 1), i + 1});
    decoded.push_back(payloads.back());
    decoded.back().record = &records[i];
  }
  for (const uint64_t limit : {kNodeBatchOffsetLimit, uint64_t{5000}, uint64_t{1700}}) {
    SCOPED_TRACE(::testing::Message() << "limit " << limit);
    const Built want = build(props, payloads, limit), got = build(props, decoded, limit);
    if (limit == 1700) {
      EXPECT_GT(want.batches.size(), 2u);
    }
    ASSERT_EQ(got.batches.size(), want.batches.size());
    for (size_t b = 0; b < want.batches.size(); ++b) EXPECT_TRUE(got.batches[b]->Equals(*want.batches[b])) << "batch " << b;
  }
}

TEST(NodeBatchBuilder, PropertiesTextGivenByTheCallerBuildsWhatWritingItBuilds) {
  // Rows whose properties all overflow take the caller's text; any other
  // row must ignore it. Text that a round trip could change: escapes,
  // non-ASCII, floats, nested values.
  const std::vector<PropertyDefRepr> props = {{"age", DataTypeKind::Int32}, {"name", DataTypeKind::Utf8}};
  const std::vector<PropertyMap> maps = {
      {{"note", Value::str("tab\t \"q\" \u00e9\u4e2d \x01")}, {"score", Value::f64(0.1)}, {"z", Value::null()}},
      {{"age", Value::i64(3)}, {"note", Value::str("x")}},                 // one declared cell, one overflow
      {{"age", Value::i64(int64_t{1} << 40)}, {"w", Value::f64(1e300)}},   // refused: every entry overflows
      {{"age", Value::null()}, {"tags", Value::list({Value::i64(1), Value::str("a")})}},
      {{"name", Value::str("only declared")}},
      {{"m", Value::map(PropertyMap{{"k", Value::boolean(true)}})}, {"v", Value::vec({1.5f, -2.0f})}},
      {},
  };
  std::vector<NodeWriteRecord> records;
  std::vector<std::pair<size_t, size_t>> spans(maps.size());
  std::vector<NodeSstRow> plain, given;
  for (size_t i = 0; i < maps.size(); ++i) records.push_back(NodeWriteRecord{maps[i], 1, {0}});
  for (size_t i = 0; i < maps.size(); ++i) {
    auto payload = records[i].to_json(spans[i]);
    ASSERT_TRUE(payload);
    std::string written;
    maps[i].to_json(written);
    const std::string_view text = payload->view().substr(spans[i].first, spans[i].second);
    EXPECT_EQ(text, written) << i;
    EXPECT_EQ(payload->view(), records[i].to_json()->view()) << i;
    plain.push_back(NodeSstRow{*payload, id_seq(i + 1), i + 1, &records[i]});
    given.push_back(plain.back());
    given.back().properties_json = text;
  }
  plain.push_back(tombstone(id_seq(20), 20));
  given.push_back(plain.back());
  const Built a = build(props, plain), b = build(props, given);
  ASSERT_EQ(a.batches.size(), 1u);
  ASSERT_EQ(b.batches.size(), 1u);
  for (int c = 0; c < a.one().num_columns(); ++c) {
    EXPECT_TRUE(a.one().column(c)->Equals(*b.one().column(c))) << a.one().schema()->field(c)->name();
  }
  EXPECT_EQ(overflow_at(b.one(), 1), R"({"note":"x"})");
  EXPECT_EQ(overflow_at(b.one(), 4), "<null>");
}

}  // namespace
}  // namespace velk
