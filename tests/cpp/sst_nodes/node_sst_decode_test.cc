// Decoding node table cells, labels and rows from hand-built batches.
#include <arrow/api.h>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>

#include "node_sst_fixture.h"
#include "storage/sst/nodes/node_sst_decode.h"

namespace velk {
namespace {

using namespace node_sst_fixture;

template <class B, class T>
std::shared_ptr<arrow::Array> array_of(std::vector<std::optional<T>> values, std::shared_ptr<arrow::DataType> type = nullptr) {
  std::unique_ptr<B> b;
  if constexpr (std::is_default_constructible_v<B>) {
    b = std::make_unique<B>();
  } else {
    b = std::make_unique<B>(type, arrow::default_memory_pool());
  }
  for (const auto& v : values) {
    if (v) {
      EXPECT_TRUE(b->Append(*v).ok());
    } else {
      EXPECT_TRUE(b->AppendNull().ok());
    }
  }
  return b->Finish().ValueOrDie();
}

// A batch of the fixed columns for the ids, plus extra columns.
std::shared_ptr<arrow::RecordBatch> batch_of(const std::vector<NodeId>& ids, std::vector<bool> tombstones,
                                             arrow::FieldVector extra_fields = {}, arrow::ArrayVector extra = {},
                                             bool with_overflow = true, std::vector<std::optional<std::string>> overflow = {}) {
  arrow::FixedSizeBinaryBuilder id_b(arrow::fixed_size_binary(16));
  arrow::BooleanBuilder t_b;
  arrow::UInt64Builder lsn_b, v_b;
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_TRUE(id_b.Append(ids[i].bytes().data()).ok());
    EXPECT_TRUE(t_b.Append(tombstones[i]).ok());
    EXPECT_TRUE(lsn_b.Append(100 + i).ok());
    EXPECT_TRUE(v_b.Append(7).ok());
  }
  arrow::FieldVector fields = {arrow::field("node_id", arrow::fixed_size_binary(16)), arrow::field("tombstone", arrow::boolean()),
                               arrow::field("lsn", arrow::uint64())};
  arrow::ArrayVector cols = {id_b.Finish().ValueOrDie(), t_b.Finish().ValueOrDie(), lsn_b.Finish().ValueOrDie()};
  for (size_t i = 0; i < extra.size(); ++i) {
    fields.push_back(extra_fields[i]);
    cols.push_back(extra[i]);
  }
  if (with_overflow) {
    overflow.resize(ids.size());
    fields.push_back(arrow::field("__overflow_json", arrow::utf8()));
    cols.push_back(array_of<arrow::StringBuilder, std::string>(overflow));
  }
  fields.push_back(arrow::field("__schema_version", arrow::uint64()));
  cols.push_back(v_b.Finish().ValueOrDie());
  return arrow::RecordBatch::Make(arrow::schema(fields), static_cast<int64_t>(ids.size()), cols);
}

const LabelDict kNames = LabelDict::from_names({"a", "b", "c", "d"});

TEST(NodeSstDecode, CellValues) {
  auto i32 = array_of<arrow::Int32Builder, int32_t>({-1, std::nullopt});
  EXPECT_EQ(*node_sst::column_value_at(*i32, 0, DataTypeKind::Int32), Value::i64(-1));
  EXPECT_EQ(*node_sst::column_value_at(*i32, 1, DataTypeKind::Int32), std::nullopt);
  auto f32 = array_of<arrow::FloatBuilder, float>({0.1f});
  EXPECT_EQ(*node_sst::column_value_at(*f32, 0, DataTypeKind::Float32), Value::f64(0.10000000149011612));
  auto ts = array_of<arrow::TimestampBuilder, int64_t>({5}, arrow::timestamp(arrow::TimeUnit::MICRO, "Europe/Paris"));
  EXPECT_EQ(*node_sst::column_value_at(*ts, 0, DataTypeKind::TimestampMicrosUtc), Value::datetime(5));
  auto q = array_of<arrow::FixedSizeBinaryBuilder, std::string>({std::string("\x00\x00\x80\x3F\x05\xFB", 6)},
                                                                arrow::fixed_size_binary(6));
  EXPECT_EQ(*node_sst::column_value_at(*q, 0, DataType::int8_vector(2)), Value::vec_i8({5, -5}, 1.0f));
  auto j = array_of<arrow::StringBuilder, std::string>({std::string(R"({"$date":3})")});
  EXPECT_EQ(*node_sst::column_value_at(*j, 0, DataTypeKind::Json), Value::date(3));

  struct Case {
    std::shared_ptr<arrow::Array> array;
    DataType type;
    std::string message;
  };
  auto values = array_of<arrow::FloatBuilder, float>({1, 2, 3});
  auto fv3 = std::make_shared<arrow::FixedSizeListArray>(arrow::fixed_size_list(arrow::float32(), 3), 1, values);
  for (const Case& c : std::vector<Case>{
           {i32, DataTypeKind::Int64, "expected Int64Array"},
           {f32, DataTypeKind::Float64, "expected Float64Array"},
           {j, DataTypeKind::LargeUtf8, "expected LargeStringArray"},
           {i32, DataTypeKind::Json, "expected StringArray for Json"},
           {fv3, DataType::float_vector(4), "FloatVector dim mismatch: expected 4, got 3"},
           {q, DataType::int8_vector(1), "Int8Vector byte width mismatch: expected 5, got 6"},
           {i32, DataType::float_vector(1), "expected FixedSizeListArray"},
       }) {
    auto r = node_sst::column_value_at(*c.array, 0, c.type);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error(), StorageError::invariant(c.message));
  }
  auto bad_json = array_of<arrow::StringBuilder, std::string>({std::string("{")});
  auto r = node_sst::column_value_at(*bad_json, 0, DataTypeKind::Json);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageError::Kind::Json);
}

std::shared_ptr<arrow::RecordBatch> with_labels(const std::shared_ptr<arrow::Array>& labels) {
  return batch_of({id_first(1)}, {false}, {arrow::field("__labels", labels->type())}, {labels});
}

TEST(NodeSstDecode, LabelNames) {
  arrow::ListBuilder lb(arrow::default_memory_pool(), std::make_shared<arrow::UInt32Builder>());
  auto* vb = static_cast<arrow::UInt32Builder*>(lb.value_builder());
  ASSERT_TRUE(lb.Append().ok());
  ASSERT_TRUE(vb->AppendValues({3}).ok());
  ASSERT_TRUE(vb->AppendNull().ok());
  ASSERT_TRUE(vb->AppendValues({1, 3}).ok());
  auto mixed = with_labels(lb.Finish().ValueOrDie());
  EXPECT_EQ(node_sst::row_label_names(*mixed, 0, kNames, "P"), (LabelSet{"b", "d"}));
  ASSERT_TRUE(lb.Append().ok());
  ASSERT_TRUE(vb->AppendValues({7}).ok());
  auto unknown = with_labels(lb.Finish().ValueOrDie());
  EXPECT_EQ(node_sst::row_label_names(*unknown, 0, kNames, "Person"), (LabelSet{"Person"}));
  ASSERT_TRUE(lb.AppendNull().ok());
  auto null_list = with_labels(lb.Finish().ValueOrDie());
  EXPECT_EQ(node_sst::row_label_names(*null_list, 0, kNames, ""), LabelSet{});
  EXPECT_EQ(node_sst::row_label_names(*batch_of({id_first(1)}, {false}), 0, kNames, "X"), (LabelSet{"X"}));
}

TEST(NodeSstDecode, RowsOverflowWinsAndTombstonesNeedLittle) {
  const std::vector<PropertyDefRepr> props = {{"age", DataTypeKind::Int64}};
  auto ages = array_of<arrow::Int64Builder, int64_t>({5, 8});
  auto b = batch_of({id_first(1), id_first(2)}, {false, true}, {arrow::field("prop_age", arrow::int64())}, {ages}, true,
                    {std::string(R"({"age":6,"z":"q"})"), std::nullopt});
  auto got = node_sst::decode_node_rows({b}, props, id_first(1), kNames, "L");
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->kind, NodeSstLookup::Kind::Live);
  EXPECT_EQ(got->node->properties, (PropertyMap{{"age", Value::i64(6)}, {"z", Value::str("q")}}));
  EXPECT_EQ(got->node->labels, (LabelSet{"L"}));
  EXPECT_EQ(got->node->schema_version, 7u);

  // A tombstone answers from the fixed columns alone.
  auto bare = batch_of({id_first(2)}, {true}, {}, {}, false);
  auto tomb = node_sst::decode_node_rows({bare}, props, id_first(2), kNames, "");
  ASSERT_TRUE(tomb);
  EXPECT_EQ(tomb->kind, NodeSstLookup::Kind::Tombstone);
  EXPECT_EQ(tomb->lsn, 100u);
  auto missing = node_sst::decode_node_rows({batch_of({id_first(3)}, {false})}, props, id_first(3), kNames, "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), StorageError::invariant("missing column prop_age"));
  // The first batch holding the id answers.
  auto b2 = batch_of({id_first(1)}, {true}, {arrow::field("prop_age", arrow::int64())}, {ages->Slice(0, 1)});
  EXPECT_EQ(node_sst::decode_node_rows({b2, b}, props, id_first(1), kNames, "")->kind, NodeSstLookup::Kind::Tombstone);
  EXPECT_EQ(node_sst::decode_node_rows({}, props, id_first(1), kNames, "")->kind, NodeSstLookup::Kind::Absent);
}

TEST(NodeSstDecode, BatchLookupChecksColumnsOnlyWhereNeeded) {
  const std::vector<PropertyDefRepr> props = {{"age", DataTypeKind::Int64}};
  auto no_age = batch_of({id_first(1), id_first(2)}, {false, false});
  BatchLookupMap result;
  // The unwanted row lacks nothing that matters.
  ASSERT_TRUE(node_sst::decode_batch_for_lookup({no_age}, props, kNames, "", {id_first(9)}, result));
  EXPECT_TRUE(result.empty());
  auto r = node_sst::decode_batch_for_lookup({no_age}, props, kNames, "", {id_first(2)}, result);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StorageError::invariant("missing column prop_age"));
  auto no_overflow = batch_of({id_first(1)}, {false}, {}, {}, false);
  auto r2 = node_sst::decode_batch_for_lookup({no_overflow}, {}, kNames, "", {id_first(9)}, result);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), StorageError::invariant("__overflow_json column missing"));
}

// Rows are found by id in a sorted batch wherever the id sits, and ids
// falling before, between or after the stored ones are absent, however the
// rows are cut into batches.
TEST(NodeSstDecode, LookupFindsEveryPositionInSortedBatch) {
  std::vector<NodeId> ids;
  for (int i = 1; i <= 100; ++i) ids.push_back(id_first(static_cast<uint8_t>(2 * i)));
  auto b = batch_of(ids, std::vector<bool>(ids.size(), false));
  struct Case {
    uint8_t first;
    std::optional<uint64_t> lsn;  // none: absent
  };
  const std::vector<Case> cases = {{2, 100}, {100, 149}, {200, 199}, {1, std::nullopt}, {101, std::nullopt},
                                   {201, std::nullopt}};
  std::unordered_set<NodeId> wanted;
  for (const Case& c : cases) {
    auto got = node_sst::decode_node_rows({b}, {}, id_first(c.first), kNames, "");
    ASSERT_TRUE(got) << got.error().to_string();
    if (c.lsn) {
      ASSERT_EQ(got->kind, NodeSstLookup::Kind::Live) << int{c.first};
      EXPECT_EQ(got->lsn, *c.lsn);
      EXPECT_EQ(got->node->id, id_first(c.first));
    } else {
      EXPECT_EQ(got->kind, NodeSstLookup::Kind::Absent) << int{c.first};
    }
    wanted.insert(id_first(c.first));
  }
  // A row group read in batches of any size answers the same.
  for (int64_t size : {1, 3, 7, 64}) {
    RecordBatches split;
    for (int64_t at = 0; at < b->num_rows(); at += size) split.push_back(b->Slice(at, std::min(size, b->num_rows() - at)));
    for (const Case& c : cases) {
      auto got = node_sst::decode_node_rows(split, {}, id_first(c.first), kNames, "");
      ASSERT_TRUE(got) << got.error().to_string();
      ASSERT_EQ(got->kind, c.lsn ? NodeSstLookup::Kind::Live : NodeSstLookup::Kind::Absent) << size << " " << int{c.first};
      if (c.lsn) {
        EXPECT_EQ(got->lsn, *c.lsn) << size << " " << int{c.first};
      }
    }
  }
  // Versions of one id running across batches: the first row answers.
  auto runs = batch_of({id_first(2), id_first(4), id_first(4), id_first(4), id_first(6), id_first(6)},
                       {false, true, false, false, false, true});
  for (int64_t size : {1, 2, 3}) {
    RecordBatches split;
    for (int64_t at = 0; at < runs->num_rows(); at += size) split.push_back(runs->Slice(at, std::min(size, runs->num_rows() - at)));
    auto four = node_sst::decode_node_rows(split, {}, id_first(4), kNames, "");
    ASSERT_TRUE(four);
    EXPECT_EQ(four->kind, NodeSstLookup::Kind::Tombstone) << size;
    EXPECT_EQ(four->lsn, 101u) << size;
    auto six = node_sst::decode_node_rows(split, {}, id_first(6), kNames, "");
    ASSERT_TRUE(six);
    EXPECT_EQ(six->kind, NodeSstLookup::Kind::Live) << size;
    EXPECT_EQ(six->lsn, 104u) << size;
    EXPECT_EQ(node_sst::decode_node_rows(split, {}, id_first(5), kNames, "")->kind, NodeSstLookup::Kind::Absent);
  }
  BatchLookupMap result;
  ASSERT_TRUE(node_sst::decode_batch_for_lookup({b}, {}, kNames, "", wanted, result));
  EXPECT_EQ(result.size(), 3u);
  for (const Case& c : cases) {
    auto it = result.find(id_first(c.first));
    ASSERT_EQ(it != result.end(), c.lsn.has_value()) << int{c.first};
    if (c.lsn) {
      EXPECT_EQ(it->second.lsn, *c.lsn);
      EXPECT_TRUE(it->second.live);
      EXPECT_EQ(it->second.node.id, id_first(c.first));
    }
  }
}

TEST(NodeSstDecode, ScanLimitsTombstonesAndProjection) {
  const std::vector<PropertyDefRepr> props = {{"age", DataTypeKind::Int64}, {"name", DataTypeKind::Utf8}};
  std::vector<NodeId> ids;
  std::vector<bool> tombs;
  std::vector<std::optional<int64_t>> ages;
  std::vector<std::optional<std::string>> names;
  for (uint8_t i = 0; i < 10; ++i) {
    ids.push_back(id_first(i + 1));
    tombs.push_back(i == 1);
    ages.push_back(10 * i);
    names.push_back("n" + std::to_string(i));
  }
  auto b = batch_of(ids, tombs, {arrow::field("prop_age", arrow::int64()), arrow::field("prop_name", arrow::utf8())},
                    {array_of<arrow::Int64Builder, int64_t>(ages), array_of<arrow::StringBuilder, std::string>(names)});
  NodeScanRequest req;
  req.properties = props;
  req.label_names = &kNames;
  std::vector<StoredNode> out(3);
  req.row_limit = 3;
  EXPECT_EQ(*node_sst::scan_batch_filtered(*b, req, out), 0u);
  EXPECT_EQ(out.size(), 3u);
  out.clear();
  req.row_limit = 2;
  EXPECT_EQ(*node_sst::scan_batch_filtered(*b, req, out), 3u);  // the tombstone counts as visited
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].id, id_first(3));

  out.clear();
  req.row_limit = SIZE_MAX;
  req.predicates = {Predicate::compare(Predicate::Op::Gt, "age", StatScalar{StatScalar::Int64{70}})};
  req.decode_names = std::set<std::string, std::less<>>{"age"};
  req.output_names = std::set<std::string, std::less<>>{"name"};
  EXPECT_EQ(*node_sst::scan_batch_filtered(*b, req, out), 10u);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].properties.empty());  // name never decoded, age trimmed
  req.required_label = "a";
  out.clear();
  EXPECT_EQ(*node_sst::scan_batch_filtered(*b, req, out), 10u);
  EXPECT_TRUE(out.empty());
}

TEST(NodeSstDecode, EdgeRowsPreferDeclaredCells) {
  const std::vector<EdgePropertyColumn> cols = {{"x", {std::string("1")}}, {"short", {}}};
  auto m = properties_from_json_text(std::string_view(R"({"x":2,"y":3})"), cols, 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (PropertyMap{{"x", Value::i64(1)}, {"y", Value::i64(3)}}));
  const std::vector<EdgePropertyColumn> bad = {{"x", {std::string("{")}}};
  auto e = properties_from_json_text(std::nullopt, bad, 0);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string().rfind("invariant violation: edge declared property 'x' decode at idx 0: ", 0), 0u);
  EXPECT_EQ(properties_from_json_text(std::string_view("[1]"), {}, 0).error().kind(), StorageError::Kind::Json);
}

TEST(NodeSstDecode, MemtablePayloadToNode) {
  const NodeSstRow row = live(id_first(4), 3, {{"k", Value::i64(1)}}, {9, 8}, 2);
  auto n = node_sst::row_to_node_record(row.node_id, 3, *row.payload, kNames, "");
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->labels.empty());
  EXPECT_EQ(n->schema_version, 2u);
  EXPECT_FALSE(node_sst::row_to_node_record(row.node_id, 3, "nope", kNames, ""));
}

// The batch's columns read straight from their arrays give what the cell
// reader gives: nulls, sliced arrays, overflow over the columns, undeclared
// columns, a column of another type (an error) and kinds read only by type.
TEST(NodeSstDecode, BatchColumnsReadCellsAsTheCellReaderDoes) {
  const std::vector<PropertyDefRepr> props = {{"b", DataTypeKind::Bool},    {"f", DataTypeKind::Float64},
                                              {"i", DataTypeKind::Int64},   {"n", DataTypeKind::Int32},
                                              {"s", DataTypeKind::Utf8}};
  std::vector<NodeId> ids;
  for (uint8_t k = 1; k <= 6; ++k) ids.push_back(id_first(k));
  auto full = batch_of(
      ids, std::vector<bool>(6, false),
      {arrow::field("prop_b", arrow::boolean()), arrow::field("prop_f", arrow::float64()),
       arrow::field("prop_i", arrow::int64()), arrow::field("prop_n", arrow::int32()),
       arrow::field("prop_s", arrow::utf8()), arrow::field("__prop_u", arrow::utf8())},
      {array_of<arrow::BooleanBuilder, bool>({true, std::nullopt, false, true, false, std::nullopt}),
       array_of<arrow::DoubleBuilder, double>({0.5, -0.0, std::nullopt, 1e300, 2.25, 3}),
       array_of<arrow::Int64Builder, int64_t>({INT64_MIN, 0, 7, std::nullopt, -1, INT64_MAX}),
       array_of<arrow::Int32Builder, int32_t>({1, std::nullopt, 3, 4, 5, 6}),
       array_of<arrow::StringBuilder, std::string>({std::string("x"), std::string(""), std::nullopt,
                                                    std::string(40, 'y'), std::string("caf\u00e9"), std::string("z")}),
       array_of<arrow::StringBuilder, std::string>(
           {std::nullopt, std::string("u1"), std::string("u2"), std::nullopt, std::string("u4"), std::string("u5")})},
      true, {std::nullopt, std::string(R"({"i":9,"o":"over"})"), std::nullopt, std::nullopt, std::string("{}"),
             std::nullopt});
  auto decode_all = [&](const arrow::RecordBatch& batch, const std::vector<PropertyDefRepr>& declared, bool by_type) {
    if (by_type) setenv("VELKDB_NODE_CELLS_BY_TYPE", "1", 1);
    const auto* overflow = static_cast<const arrow::StringArray*>(batch.GetColumnByName("__overflow_json").get());
    const node_sst::RowPropertyColumns columns(batch, declared, overflow);
    unsetenv("VELKDB_NODE_CELLS_BY_TYPE");
    std::vector<StorageResult<PropertyMap>> out;
    for (int64_t r = 0; r < batch.num_rows(); ++r) out.push_back(columns.decode(r));
    return out;
  };
  // A declared text column stored as integers, and one the batch lacks.
  const std::vector<PropertyDefRepr> mistyped = {{"i", DataTypeKind::Utf8}, {"s", DataTypeKind::Utf8}};
  const std::vector<PropertyDefRepr> missing = {{"b", DataTypeKind::Bool}, {"gone", DataTypeKind::Int64}};
  for (const auto& batch : {full, full->Slice(1), full->Slice(3, 2)}) {
    for (const auto* declared : {&props, &mistyped, &missing}) {
      const auto direct = decode_all(*batch, *declared, false);
      const auto by_type = decode_all(*batch, *declared, true);
      ASSERT_EQ(direct.size(), by_type.size());
      for (size_t r = 0; r < direct.size(); ++r) {
        SCOPED_TRACE(::testing::Message() << "offset " << batch->column(0)->offset() << " row " << r);
        ASSERT_EQ(direct[r].has_value(), by_type[r].has_value());
        if (direct[r]) {
          EXPECT_EQ(*direct[r], *by_type[r]);
        } else {
          EXPECT_EQ(direct[r].error(), by_type[r].error());
        }
      }
    }
  }
  const auto rows = decode_all(*full->Slice(1), props, false);
  ASSERT_TRUE(rows[0]);
  EXPECT_EQ(*rows[0], (PropertyMap{{"f", Value::f64(-0.0)}, {"i", Value::i64(9)}, {"o", Value::str("over")},
                                   {"s", Value::str("")}, {"u", Value::str("u1")}}));
  EXPECT_EQ(std::signbit(*rows[0]->get("f")->as_f64()), true);
  EXPECT_EQ(decode_all(*full, mistyped, false)[0].error(), StorageError::invariant("expected StringArray"));
}

}  // namespace
}  // namespace velk
