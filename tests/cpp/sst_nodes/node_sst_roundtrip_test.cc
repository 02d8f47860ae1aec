// Randomised round trip: rows written by the node table writer read back
// through every reader to the model's answer.
#include <arrow/api.h>
#include <gtest/gtest.h>
#include <parquet/metadata.h>

#include <algorithm>
#include <map>
#include <random>

#include "core/quantize.h"
#include "node_sst_fixture.h"
#include "storage/sst/nodes/node_sst_reader.h"
#include "storage/sst/nodes/node_sst_writer.h"

namespace velk {
namespace {

using namespace node_sst_fixture;
using Op = Predicate::Op;

const std::vector<PropertyDefRepr> kAllTypes = {
    {"b", DataTypeKind::Bool},        {"i32", DataTypeKind::Int32},      {"i64", DataTypeKind::Int64},
    {"f32", DataTypeKind::Float32},   {"f64", DataTypeKind::Float64},    {"s", DataTypeKind::Utf8},
    {"ls", DataTypeKind::LargeUtf8},  {"bin", DataTypeKind::Binary},     {"d", DataTypeKind::Date32},
    {"ts", DataTypeKind::TimestampMicrosUtc}, {"fv", DataType::float_vector(3)}, {"qv", DataType::int8_vector(2)},
    {"j", DataTypeKind::Json},
};

struct ModelRow {
  NodeSstRow row;
  std::optional<StoredNode> node;  // none for a tombstone
};

// A value for a declared type and what reading it back gives: the column's
// own form when the column takes it, the value itself (through the overflow
// text) when the column refuses it.
std::pair<Value, Value> gen_declared(const DataType& t, std::mt19937_64& rng) {
  const int64_t n = static_cast<int64_t>(rng() % 2001) - 1000;
  if (rng() % 10 == 0) return {Value::str("refused"), Value::str("refused")};
  switch (t.kind()) {
    case DataTypeKind::Bool: return {Value::boolean(n % 2 == 0), Value::boolean(n % 2 == 0)};
    case DataTypeKind::Int32:
      if (rng() % 8 == 0) return {Value::i64(int64_t{1} << 40), Value::i64(int64_t{1} << 40)};
      return {Value::i64(n), Value::i64(n)};
    case DataTypeKind::Int64: return {Value::i64(n * 1000003), Value::i64(n * 1000003)};
    case DataTypeKind::Float32: {
      const double x = static_cast<double>(n) / 3.0;
      return {Value::f64(x), Value::f64(static_cast<float>(x))};
    }
    case DataTypeKind::Float64: return {Value::f64(n / 7.0), Value::f64(n / 7.0)};
    case DataTypeKind::Utf8:
    case DataTypeKind::LargeUtf8: return {Value::str("v" + std::to_string(n)), Value::str("v" + std::to_string(n))};
    case DataTypeKind::Binary: {
      Value::Bytes b = {static_cast<uint8_t>(n), 0, 255};
      return {Value::bytes(b), Value::bytes(b)};
    }
    case DataTypeKind::Date32:
      if (n % 2) return {Value::i64(n), Value::date(static_cast<int32_t>(n))};
      return {Value::date(static_cast<int32_t>(n)), Value::date(static_cast<int32_t>(n))};
    case DataTypeKind::TimestampMicrosUtc:
      if (n % 2) return {Value::i64(n), Value::datetime(n)};
      return {Value::datetime(n * 1000), Value::datetime(n * 1000)};
    case DataTypeKind::FloatVector: {
      if (n % 5 == 0) return {Value::vec({1.0f}), Value::vec({1.0f})};  // wrong dimension
      std::vector<float> v = {static_cast<float>(n), 0.5f, -2.0f};
      return {Value::vec(v), Value::vec(v)};
    }
    case DataTypeKind::Int8Vector: {
      if (n % 2) {
        std::vector<float> v = {static_cast<float>(n), 1.0f};
        return {Value::vec(v), Value::vec_i8(quantize_int8(v))};
      }
      return {Value::vec_i8({static_cast<int8_t>(n % 100), -3}, 0.25f), Value::vec_i8({static_cast<int8_t>(n % 100), -3}, 0.25f)};
    }
    case DataTypeKind::Json: {
      Value v = n % 3 ? Value::i64(n) : Value::list({Value::str("x"), Value::f64(1.5)});
      return {v, v};
    }
  }
  return {Value::null(), Value::null()};
}

const LabelDict& dict() {
  static const LabelDict d = LabelDict::from_names({"a", "b", "c"});
  return d;
}

std::vector<ModelRow> gen_rows(const LabelDef& label, uint64_t seed, size_t count, uint64_t lsn_base) {
  std::mt19937_64 rng(seed);
  std::vector<NodeId> ids;
  for (size_t i = 0; i < count; ++i) ids.push_back(id_seq(rng() % (count * 3)));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<ModelRow> out;
  for (const NodeId& id : ids) {
    const uint64_t lsn = lsn_base + rng() % 5;
    if (rng() % 6 == 0) {
      out.push_back(ModelRow{tombstone(id, lsn), std::nullopt});
      continue;
    }
    PropertyMap written, expected;
    for (const PropertyDefRepr& p : label.properties) {
      if (rng() % 3 == 0) continue;
      auto [w, e] = gen_declared(p.data_type, rng);
      written.insert(p.name, w);
      expected.insert(p.name, e);
    }
    if (rng() % 2) {
      written.insert("extra", Value::i64(static_cast<int64_t>(rng() % 50)));
      expected.insert("extra", *written.get("extra"));
    }
    if (rng() % 4 == 0) {
      written.insert("Age", Value::null());  // undeclared Null stays Null
      expected.insert("Age", Value::null());
    }
    if (rng() % 5 == 0 && !label.properties.empty()) {
      // A declared Null is a null cell: the property reads back absent.
      written.insert(label.properties[0].name, Value::null());
      expected.remove(label.properties[0].name);
    }
    std::vector<uint32_t> labels;
    for (uint32_t l : {0u, 1u, 2u, 7u}) {
      if (rng() % 3 == 0) labels.push_back(l);
    }
    const uint64_t version = rng() % 4;
    StoredNode node{id, label_names_from_ids(labels, dict(), label.name), expected, lsn, version};
    out.push_back(ModelRow{live(id, lsn, written, labels, version), std::move(node)});
  }
  return out;
}

SharedBuffer write_table(const LabelDef& label, const std::vector<ModelRow>& rows, uint64_t group_rows) {
  NodeSstWriterOptions o;
  o.row_group_rows = group_rows;
  o.expected_keys = rows.size();
  auto w = NodeSstWriter::create(label, o, 37);
  EXPECT_TRUE(w);
  for (const ModelRow& r : rows) {
    (*w)->push(r.row);
    if ((*w)->pending_full()) {
      EXPECT_TRUE((*w)->write_batch());
    }
  }
  auto out = NodeSstWriter::finish(std::move(*w));
  EXPECT_TRUE(out) << out.error().to_string();
  return out->bytes;
}

std::vector<StoredNode> scan_all(const RecordBatches& batches, const LabelDef& label, std::vector<Predicate> preds = {},
                                 size_t limit = SIZE_MAX) {
  NodeScanRequest req;
  req.properties = label.properties;
  req.label = label.name;
  req.label_names = &dict();
  req.predicates = std::move(preds);
  req.row_limit = limit;
  std::vector<StoredNode> out;
  for (const auto& b : batches) {
    auto r = node_sst::scan_batch_filtered(*b, req, out);
    EXPECT_TRUE(r) << r.error().to_string();
  }
  return out;
}

std::vector<NodeId> ids_of(const RecordBatches& batches) {
  std::vector<NodeId> out;
  for (const auto& b : batches) {
    auto col = std::static_pointer_cast<arrow::FixedSizeBinaryArray>(b->GetColumnByName("node_id"));
    for (int64_t i = 0; i < b->num_rows(); ++i) {
      out.push_back(NodeId::from_bytes(std::span<const uint8_t, 16>(col->GetValue(i), 16)));
    }
  }
  return out;
}

class NodeSstRoundTrip : public ::testing::TestWithParam<bool> {};

TEST_P(NodeSstRoundTrip, EveryReaderGivesTheModel) {
  const LabelDef label = GetParam() ? LabelDef{"L", kAllTypes} : LabelDef{};
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    const auto rows = gen_rows(label, seed, 120, 10);
    const SharedBuffer bytes = write_table(label, rows, 16);
    auto sst = NodeSst::open_checked(label, bytes);
    ASSERT_TRUE(sst) << sst.error().to_string();
    auto md = node_sst::load_metadata(bytes);
    ASSERT_TRUE(md);
    ASSERT_GT((*md)->num_row_groups(), 3);

    std::vector<StoredNode> want_live;
    for (const ModelRow& r : rows) {
      if (r.node) want_live.push_back(*r.node);
    }
    ASSERT_GT(want_live.size(), 50u);
    ASSERT_LT(want_live.size(), rows.size());
    // Whole scan.
    auto all = node_sst::read_projected_batches(*sst, {}, std::nullopt);
    ASSERT_TRUE(all) << all.error().to_string();
    EXPECT_EQ(scan_all(*all, label), want_live);

    // Point lookups, present and absent.
    for (const ModelRow& r : rows) {
      auto got = node_sst::lookup_rows_by_id(bytes, label.properties, r.row.node_id, dict(), label.name);
      ASSERT_TRUE(got) << got.error().to_string();
      if (r.node) {
        ASSERT_EQ(got->kind, NodeSstLookup::Kind::Live);
        EXPECT_EQ(*got->node, *r.node);
      } else {
        EXPECT_EQ(got->kind, NodeSstLookup::Kind::Tombstone);
        EXPECT_EQ(got->lsn, r.row.lsn);
      }
    }
    auto absent = node_sst::lookup_rows_by_id(bytes, label.properties, id_seq(1u << 30), dict(), label.name);
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->kind, NodeSstLookup::Kind::Absent);

    // Filtered, limited, projected scans against the model's filter.
    const std::vector<Predicate> preds = {Predicate::compare(Op::Ge, "extra", StatScalar{StatScalar::Int64{20}})};
    std::vector<StoredNode> want_filtered;
    for (const StoredNode& n : want_live) {
      if (predicates::row_matches(n.properties, preds)) want_filtered.push_back(n);
    }
    ASSERT_GT(want_filtered.size(), 4u);
    auto filtered = node_sst::read_projected_batches(*sst, preds, std::nullopt);
    ASSERT_TRUE(filtered);
    EXPECT_EQ(scan_all(*filtered, label, preds), want_filtered);
    const size_t limit = want_filtered.size() / 2;
    EXPECT_EQ(scan_all(*filtered, label, preds, limit),
              std::vector<StoredNode>(want_filtered.begin(), want_filtered.begin() + static_cast<long>(limit)));

    // Rows by ordinal and by id set.
    std::vector<uint64_t> ordinals = {rows.size() - 1, 3, 3, 0, 17, 16, rows.size() / 2};
    auto by_ordinal = node_sst::read_rows_by_ordinals(*sst, *md, ordinals);
    ASSERT_TRUE(by_ordinal) << by_ordinal.error().to_string();
    std::sort(ordinals.begin(), ordinals.end());
    ordinals.erase(std::unique(ordinals.begin(), ordinals.end()), ordinals.end());
    std::vector<NodeId> want_ids;
    for (uint64_t o : ordinals) want_ids.push_back(rows[o].row.node_id);
    EXPECT_EQ(ids_of(*by_ordinal), want_ids);

    auto set = std::make_shared<NodeIdHashSet>();
    std::vector<NodeId> want_sparse;
    for (size_t i = 0; i < rows.size(); i += 7) {
      set->insert(rows[i].row.node_id);
      want_sparse.push_back(rows[i].row.node_id);
    }
    set->insert(id_seq(1u << 30));
    std::vector<int> groups((*md)->num_row_groups());
    for (size_t g = 0; g < groups.size(); ++g) groups[g] = static_cast<int>(groups.size() - 1 - g);
    auto sparse = node_sst::read_sparse_rows(*sst, *md, groups, set);
    ASSERT_TRUE(sparse) << sparse.error().to_string();
    EXPECT_EQ(ids_of(*sparse), want_sparse);
    EXPECT_EQ(scan_all(*sparse, label).size(),
              static_cast<size_t>(std::count_if(rows.begin(), rows.end(), [&](const ModelRow& r) {
                return r.node && set->contains(r.row.node_id);
              })));
  }
}

INSTANTIATE_TEST_SUITE_P(DeclaredOrNot, NodeSstRoundTrip, ::testing::Bool());

TEST(NodeSstBatchLookup, NewestLsnWinsAcrossTablesAndTiesKeepTheFirst) {
  const LabelDef label{"L", {{"x", DataTypeKind::Int64}}};
  const NodeId a = id_first(1), b = id_first(2), c = id_first(3), d = id_first(4);
  const SharedBuffer t1 = write_table(label, {ModelRow{live(a, 5, {{"x", Value::i64(1)}}), {}},
                                              ModelRow{live(b, 9, {{"x", Value::i64(2)}}), {}},
                                              ModelRow{live(c, 5, {{"x", Value::i64(3)}}), {}},
                                              ModelRow{live(d, 4, {{"x", Value::i64(4)}}), {}}},
                                      131072);
  const SharedBuffer t2 = write_table(label, {ModelRow{live(a, 9, {{"x", Value::i64(10)}}), {}},
                                              ModelRow{live(b, 9, {{"x", Value::i64(20)}}), {}},
                                              ModelRow{tombstone(c, 9), {}},
                                              ModelRow{live(d, 4, {{"x", Value::i64(40)}}), {}}},
                                      131072);
  const std::unordered_set<NodeId> wanted = {a, b, c};
  BatchLookupMap result;
  for (const SharedBuffer& t : {t1, t2}) {
    auto sst = NodeSst::open_checked(label, t);
    ASSERT_TRUE(sst);
    auto batches = node_sst::read_projected_batches(*sst, {}, std::nullopt);
    ASSERT_TRUE(batches);
    ASSERT_TRUE(node_sst::decode_batch_for_lookup(*batches, label.properties, dict(), "", wanted, result));
  }
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result.at(a).lsn, 9u);
  EXPECT_EQ(*result.at(a).node.properties.get("x"), Value::i64(10));
  EXPECT_EQ(*result.at(b).node.properties.get("x"), Value::i64(2));  // tie: the first table's row
  EXPECT_FALSE(result.at(c).live);
  EXPECT_FALSE(result.contains(d));
}

}  // namespace
}  // namespace velk
