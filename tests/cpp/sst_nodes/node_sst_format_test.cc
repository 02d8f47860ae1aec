// Node table layout, names, settings and candidate tables for an id.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "node_sst_fixture.h"
#include "storage/sst/nodes/node_sst_candidates.h"
#include "storage/sst/nodes/node_sst_format.h"

namespace velk {
namespace {

using namespace node_sst_fixture;

TEST(NodeSstFormat, ArrowSchemaLayout) {
  EXPECT_EQ(node_sst::arrow_schema({})->field_names(),
            (std::vector<std::string>{"node_id", "tombstone", "lsn", "__labels", "__overflow_json", "__schema_version"}));
  auto s = node_sst::arrow_schema({{"name", DataTypeKind::Utf8, /*nullable=*/false}, {"emb", DataType::float_vector(3)},
                                   {"q", DataType::int8_vector(8)}});
  EXPECT_EQ(s->field_names(), (std::vector<std::string>{"node_id", "tombstone", "lsn", "__labels", "prop_name", "prop_emb",
                                                        "prop_q", "__overflow_json", "__schema_version"}));
  EXPECT_TRUE(s->GetFieldByName("prop_name")->nullable());
  EXPECT_FALSE(s->GetFieldByName("node_id")->nullable());
  EXPECT_TRUE(s->GetFieldByName("prop_emb")->type()->Equals(
      arrow::fixed_size_list(arrow::field("item", arrow::float32(), false), 3)));
  EXPECT_TRUE(s->GetFieldByName("prop_q")->type()->Equals(arrow::fixed_size_binary(12)));
  EXPECT_EQ(s->metadata(), nullptr);
}

TEST(NodeSstFormat, RowGroupRowsSetting) {
  struct Case {
    std::optional<std::string> value;
    uint64_t want;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, 131072}, {"0", 131072}, {"-5", 131072}, {"", 131072},
                                         {"+", 131072}, {"12x", 131072}, {"123456789012345678901", 131072},
                                         {"+4096", 4096}, {"7", 7}}) {
    EXPECT_EQ(node_sst_row_group_rows_from(c.value), c.want) << c.value.value_or("<unset>");
  }
}

TEST(NodeSstFormat, ShortIdAndObjectNames) {
  Uuid::Bytes b{};
  b[0] = 0x0a, b[1] = 0x1b, b[2] = 0x2c, b[3] = 0x3d, b[4] = 0xff;
  EXPECT_EQ(node_id_short_hex(NodeId(b).bytes()), "0a1b2c3d\u2026");

  const Uuid u = *Uuid::parse("0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b");
  EXPECT_EQ(node_sst::flush_object_name(u), "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b-nodes.parquet");
  EXPECT_EQ(node_sst::compaction_object_name(u, "Person_2-x"),
            "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b-nodes-Person_2-x.parquet");
  // Separators and non-ASCII bytes cannot escape the file name.
  EXPECT_EQ(node_sst::encode_label_for_name("a/../b é"), "a%2F%2E%2E%2Fb%20%C3%A9");
  const std::string long_label(200, '/');
  const std::string enc = node_sst::encode_label_for_name(long_label);
  EXPECT_LE(enc.size(), node_sst::kMaxLabelNameBytes);
  EXPECT_NE(enc, node_sst::encode_label_for_name(std::string(199, '/')));
  EXPECT_EQ(enc.find('/'), std::string::npos);
}

TEST(NodeSstCandidates, EveryLabelGroupIsAsked) {
  auto desc = [](std::string scope, uint8_t lo, uint8_t hi, uint32_t level) {
    SstDescriptor d;
    d.kind = SstKind::Nodes;
    d.scope = std::move(scope);
    d.level = level;
    d.min_key = id_first(lo).bytes();
    d.max_key = id_first(hi).bytes();
    return d;
  };
  std::vector<SstDescriptor> ssts = {desc("A", 10, 20, 1), desc("B", 15, 30, 1), desc("C", 40, 50, 1)};
  SstDescriptor edge = desc("T", 0, 255, 0);
  edge.kind = SstKind::EdgesFwd;
  ssts.push_back(edge);
  const SstIndex index = SstIndex::build(ssts);
  auto got = lookup_entry_list(index, id_first(16));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<size_t>{0, 1}));
  EXPECT_TRUE(lookup_entry_list(index, id_first(35)).empty());
  EXPECT_TRUE(lookup_entry_list(SstIndex::build(std::span<const SstDescriptor>()), id_first(16)).empty());
}

}  // namespace
}  // namespace velk
