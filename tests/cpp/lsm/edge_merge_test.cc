// Merging edge tables: newest version per (key, partner), tombstones,
// property columns carried through or folded into the overflow object, and
// the damaged inputs the merge refuses.

#include <gtest/gtest.h>

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>
#include <fmt/format.h>
#include <zstd.h>

#include <map>
#include <random>
#include <tuple>

#include "sst_edges/edge_test_util.h"
#include "storage/lsm/edge_compaction.h"
#include "storage/sst/nodes/node_sst_decode.h"

namespace velk {
namespace {

using edgetest::edge;
using edgetest::key_of;
using edgetest::Layout;
using edgetest::message_of;

std::string json_of(const Value& v) {
  std::string out;
  v.to_json(out);
  return out;
}

std::string object_json(std::vector<std::pair<std::string, Value>> entries) {
  std::vector<PropertyMap::Entry> list(entries.begin(), entries.end());
  std::string out;
  PropertyMap::from_entries(std::move(list)).to_json(out);
  return out;
}

EdgeTypeDef knows(std::vector<std::string> props = {"w"}) {
  EdgeTypeDef t;
  t.name = "KNOWS";
  t.src_label = "Person";
  t.dst_label = "Person";
  for (auto& p : props) t.properties.push_back(PropertyDef{p, DataTypeKind::Utf8});
  return t;
}

std::string table_bytes(const std::vector<EdgeSstRecord>& rows, std::vector<std::string> props = {"w"},
                        EdgeSstDirection dir = EdgeSstDirection::Forward) {
  auto o = edgetest::options("KNOWS", std::move(props));
  o.direction = dir;
  return edgetest::write_table(std::move(o), rows).bytes;
}

SharedBuffer buf(std::string bytes) { return SharedBuffer::copy_of(bytes); }

// A live edge whose "w" column holds the string `w`.
EdgeSstRecord with_w(EdgeKey k, EdgeKey p, uint64_t lsn, std::string w) {
  return edge(k, p, lsn, false, std::nullopt, {json_of(Value::str(std::move(w)))});
}

EdgeMergeInput merge_of(std::vector<std::string> tables, bool drop = false,
                        std::optional<EdgeTypeDef> declared = knows()) {
  EdgeMergeInput in;
  for (auto& t : tables) in.tables.push_back(buf(std::move(t)));
  in.edge_type = "KNOWS";
  in.declared = std::move(declared);
  in.drop_tombstones = drop;
  return in;
}

// One merged edge as read back: topology and its properties.
struct Row {
  EdgeKey key;
  EdgeKey partner;
  uint64_t lsn;
  bool tombstone;
  PropertyMap props;
};

std::vector<Row> read_back(const EdgeSstOutput& out, std::vector<std::string> declared = {"w"}) {
  auto reader = EdgeSstReader::open(Bytes(edgetest::object_bytes(out)));
  EXPECT_TRUE(reader) << reader.error().to_string();
  auto edges = (*reader)->partners();
  EXPECT_TRUE(edges);
  auto overflow = (*reader)->property_column(kOverflowColumn);
  EXPECT_TRUE(overflow);
  std::vector<EdgePropertyColumn> cols;
  for (auto& name : declared) {
    auto c = (*reader)->property_column(name);
    EXPECT_TRUE(c);
    if (c && *c) cols.push_back(EdgePropertyColumn{name, std::move(**c)});
  }
  std::vector<Row> rows;
  for (size_t i = 0; i < edges->size(); ++i) {
    const EdgeEntry& e = (*edges)[i];
    std::optional<std::string_view> text;
    if (*overflow && (**overflow)[i]) text = *(**overflow)[i];
    auto props = properties_from_json_text(text, cols, i);
    EXPECT_TRUE(props) << props.error().to_string();
    rows.push_back(Row{e.key, e.partner, e.lsn, e.tombstone, props ? *props : PropertyMap()});
  }
  return rows;
}

std::string w_of(const Row& r) {
  const Value* v = r.props.get("w");
  return v ? json_of(*v) : "-";
}

TEST(EdgeMerge, NewestVersionWinsAndEqualLsnKeepsFirstInput) {
  const EdgeKey a = key_of(1), b = key_of(2), c = key_of(3), d = key_of(4);
  const std::string first = table_bytes({with_w(a, b, 5, "a5"), with_w(a, c, 3, "c3"), with_w(c, d, 7, "first")});
  const std::string second = table_bytes({with_w(a, b, 9, "a9"), with_w(b, a, 4, "b4"), with_w(c, d, 7, "second")});
  auto out = merge_edge_tables(merge_of({first, second}));
  ASSERT_TRUE(out) << out.error().to_string();
  auto rows = read_back(*out);
  ASSERT_EQ(rows.size(), 4u);
  const std::vector<std::tuple<EdgeKey, EdgeKey, uint64_t, std::string>> want{
      {a, b, 9, json_of(Value::str("a9"))},
      {a, c, 3, json_of(Value::str("c3"))},
      {b, a, 4, json_of(Value::str("b4"))},
      {c, d, 7, json_of(Value::str("first"))},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(rows[i].key, std::get<0>(want[i])) << i;
    EXPECT_EQ(rows[i].partner, std::get<1>(want[i])) << i;
    EXPECT_EQ(rows[i].lsn, std::get<2>(want[i])) << i;
    EXPECT_EQ(w_of(rows[i]), std::get<3>(want[i])) << i;
  }
  EXPECT_EQ(out->edge_count, 4u);
  EXPECT_EQ(out->min_lsn, 3u);
  EXPECT_EQ(out->max_lsn, 9u);
}

TEST(EdgeMerge, WinningTombstoneDroppedOnlyWhenAsked) {
  const EdgeKey a = key_of(1), b = key_of(2), c = key_of(3);
  const std::string old = table_bytes({with_w(a, b, 5, "old"), with_w(a, c, 2, "kept")});
  const std::string newer = table_bytes({edge(a, b, 9, true, std::nullopt, {std::nullopt})});
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop);
    auto out = merge_edge_tables(merge_of({newer, old}, drop));
    ASSERT_TRUE(out) << out.error().to_string();
    auto rows = read_back(*out);
    if (drop) {
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].partner, c);
      EXPECT_EQ(out->tombstone_count, 0u);
    } else {
      ASSERT_EQ(rows.size(), 2u);
      EXPECT_EQ(rows[0].partner, b);
      EXPECT_TRUE(rows[0].tombstone);
      EXPECT_EQ(rows[0].lsn, 9u);
      EXPECT_FALSE(rows[1].tombstone);
      EXPECT_EQ(out->tombstone_count, 1u);
    }
  }
}

TEST(EdgeMerge, EverythingDroppedOrNoInputFinishesEmpty) {
  const std::string tombs = table_bytes({edge(key_of(1), key_of(2), 4, true, std::nullopt, {std::nullopt}),
                                         edge(key_of(3), key_of(1), 4, true, std::nullopt, {std::nullopt})});
  for (auto tables : {std::vector<std::string>{tombs}, std::vector<std::string>{}}) {
    auto out = merge_edge_tables(merge_of(tables, true));
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->edge_count, 0u);
    EXPECT_TRUE(read_back(*out).empty());
  }
}

// Columns the type no longer declares, or a type the schema lost, reach
// the merged row's overflow object; the column beats an overflow entry of
// the same name.
TEST(EdgeMerge, UndeclaredColumnsFoldIntoOverflow) {
  const EdgeKey a = key_of(1), b = key_of(2), c = key_of(3);
  const std::string overflow = object_json({{"old", Value::i64(1)}, {"z", Value::boolean(true)}});
  const std::string table =
      table_bytes({edge(a, b, 3, false, overflow, {json_of(Value::str("w1")), json_of(Value::i64(7))}),
                   edge(a, c, 4, false, std::nullopt, {std::nullopt, std::nullopt}),
                   edge(b, c, 5, true, std::nullopt, {std::nullopt, std::nullopt})},
                  {"w", "old"});
  struct Case {
    const char* name;
    std::optional<EdgeTypeDef> declared;
    std::vector<std::string> columns;
  };
  for (const Case& k : {Case{"w still declared", knows({"w"}), {"w"}}, Case{"type undeclared", std::nullopt, {}}}) {
    SCOPED_TRACE(k.name);
    auto out = merge_edge_tables(merge_of({table}, false, k.declared));
    ASSERT_TRUE(out) << out.error().to_string();
    auto rows = read_back(*out, k.columns);
    ASSERT_EQ(rows.size(), 3u);
    PropertyMap want = PropertyMap::from_entries(
        {{"old", Value::i64(7)}, {"w", Value::str("w1")}, {"z", Value::boolean(true)}});
    EXPECT_EQ(rows[0].props, want);
    EXPECT_EQ(rows[1].props, PropertyMap());
    EXPECT_TRUE(rows[2].tombstone);
  }
}

// An Arrow IPC stream of Utf8 batches (the legacy column form).
std::string ipc_stream(const std::vector<std::vector<std::optional<std::string>>>& batches,
                       std::shared_ptr<arrow::DataType> type = arrow::utf8()) {
  auto schema = arrow::schema({arrow::field("v", type)});
  auto sink = *arrow::io::BufferOutputStream::Create();
  auto writer = *arrow::ipc::MakeStreamWriter(sink, schema);
  for (const auto& rows : batches) {
    std::shared_ptr<arrow::Array> arr;
    if (type->id() == arrow::Type::STRING) {
      arrow::StringBuilder sb;
      for (const auto& r : rows) EXPECT_TRUE((r ? sb.Append(*r) : sb.AppendNull()).ok());
      EXPECT_TRUE(sb.Finish(&arr).ok());
    } else {
      arrow::Int64Builder ib;
      for (size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(ib.Append(int64_t(i)).ok());
      EXPECT_TRUE(ib.Finish(&arr).ok());
    }
    EXPECT_TRUE(writer->WriteRecordBatch(*arrow::RecordBatch::Make(schema, arr->length(), {arr})).ok());
  }
  EXPECT_TRUE(writer->Close().ok());
  return (*sink->Finish())->ToString();
}

// An IPC stream with one record batch of `rows` rows and no columns.
std::string columnless_stream(int64_t rows) {
  auto schema = arrow::schema(arrow::FieldVector{});
  auto sink = *arrow::io::BufferOutputStream::Create();
  auto writer = *arrow::ipc::MakeStreamWriter(sink, schema);
  EXPECT_TRUE(writer->WriteRecordBatch(*arrow::RecordBatch::Make(schema, rows, arrow::ArrayVector{})).ok());
  EXPECT_TRUE(writer->Close().ok());
  return (*sink->Finish())->ToString();
}

// `table` with its "w" column replaced by `payload` stored with `codec`.
std::string with_w_column(const std::string& table, std::string payload, uint8_t codec) {
  Layout l = Layout::of(table);
  for (size_t i = 0; i < l.footer.sections.size(); ++i) {
    if (l.footer.sections[i].kind == EdgeSectionKind::kPropertyColumn && l.footer.sections[i].name == "w") {
      l.payloads[i] = std::move(payload);
      l.footer.sections[i].codec = codec;
    }
  }
  return l.build();
}

std::string w_column_of(const std::string& table) {
  Layout l = Layout::of(table);
  for (size_t i = 0; i < l.footer.sections.size(); ++i)
    if (l.footer.sections[i].name == "w") return l.payloads[i];
  ADD_FAILURE() << "no w column";
  return {};
}

std::vector<EdgeSstRecord> three_edges(int n = 3) {
  std::vector<EdgeSstRecord> rows;
  for (int i = 0; i < n; ++i) rows.push_back(with_w(key_of(1), key_of(10 + i), 1 + i, "v"));
  return rows;
}

TEST(EdgeMerge, LegacyArrowColumnsMergeLikePages) {
  const std::string paged = table_bytes(three_edges());
  const std::string raw = ipc_stream({{json_of(Value::str("x")), std::nullopt}, {json_of(Value::str("z"))}});
  for (uint8_t codec : {0, 1}) {
    SCOPED_TRACE(int(codec));
    std::string payload = raw;
    if (codec == 1) {
      payload.resize(ZSTD_compressBound(raw.size()));
      payload.resize(ZSTD_compress(payload.data(), payload.size(), raw.data(), raw.size(), 3));
    }
    auto out = merge_edge_tables(merge_of({with_w_column(paged, payload, codec)}));
    ASSERT_TRUE(out) << out.error().to_string();
    auto rows = read_back(*out);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(w_of(rows[0]), json_of(Value::str("x")));
    EXPECT_EQ(w_of(rows[1]), "-");
    EXPECT_EQ(w_of(rows[2]), json_of(Value::str("z")));
  }
}

TEST(EdgeMerge, DamagedInputsFail) {
  const std::string three = table_bytes(three_edges());
  const std::string v = json_of(Value::str("v"));
  auto tombstone_table = [&] {
    auto rows = three_edges(9);
    rows[8].tombstone = true;
    rows[8].property_values = {std::nullopt};
    return table_bytes(rows);
  };
  auto set_offsets_bits = [&](uint8_t bits) {
    Layout l = Layout::of(three);
    l.footer.offsets_bits = bits;
    return l.build();
  };
  auto short_tombstones = [&] {
    Layout l = Layout::of(tombstone_table());
    for (size_t i = 0; i < l.footer.sections.size(); ++i)
      if (l.footer.sections[i].kind == EdgeSectionKind::kTombstones) l.payloads[i].pop_back();
    return l.build();
  };
  struct Case {
    const char* name;
    std::string table;
    std::string want;  // empty: any Corrupted error
  };
  const std::vector<Case> cases{
      {"offsets_bits 56", set_offsets_bits(56), "unsupported offsets_bits=56; expected one of 24/32/40/48"},
      {"tombstone section a byte short", short_tombstones(), ""},
      {"pages a row short", with_w_column(three, w_column_of(table_bytes(three_edges(2))), 3),
       "property stream w row count 2 != edge_count 3"},
      {"pages a row long", with_w_column(three, w_column_of(table_bytes(three_edges(4))), 3),
       "property stream w row count 4 != edge_count 3"},
      {"arrow stream a row short", with_w_column(three, ipc_stream({{v}, {v}}), 0),
       "property stream w row count 2 != edge_count 3"},
      {"arrow stream a row long", with_w_column(three, ipc_stream({{v, v}, {}, {v, v}}), 0),
       "property stream w carries more than edge_count 3 rows"},
      {"arrow column not utf8", with_w_column(three, ipc_stream({{v, v, v}}, arrow::int64()), 0),
       "property IPC column (w) is not Utf8"},
      {"arrow batch without columns", with_w_column(three, columnless_stream(3), 0),
       "property IPC batch (w): record batch has no columns"},
      {"unknown codec", with_w_column(three, w_column_of(three), 9), "unknown codec 9 for property stream w"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto out = merge_edge_tables(merge_of({table_bytes({with_w(key_of(0), key_of(1), 50, "ok")}), k.table}));
    ASSERT_FALSE(out);
    if (k.want.empty()) {
      EXPECT_TRUE(out.error().get_if<StorageError::Corrupted>()) << out.error().to_string();
    } else {
      EXPECT_EQ(message_of(out.error()), k.want);
    }
  }
}

// Many keys with several partners each, spread over inputs with
// overlapping versions: the output equals a map that keeps, per (key,
// partner), the highest LSN and the earliest input among equals.
TEST(EdgeMerge, MatchesModelOverRandomInputs) {
  std::mt19937_64 rng(7);
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop);
    using Pair = std::pair<EdgeKey, EdgeKey>;
    struct Version {
      uint64_t lsn;
      bool tombstone;
      std::string w;
    };
    std::map<Pair, Version> model;
    std::vector<std::string> tables;
    for (size_t input = 0; input < 4; ++input) {
      std::map<Pair, EdgeSstRecord> rows;
      for (int i = 0; i < 400; ++i) {
        const EdgeKey k = key_of(rng() % 40), p = key_of(rng() % 2 ? 1 : 2, rng() % 60);
        const uint64_t lsn = 1 + rng() % 30;
        const bool tomb = rng() % 5 == 0;
        EdgeSstRecord r = tomb ? edge(k, p, lsn, true, std::nullopt, {std::nullopt})
                               : with_w(k, p, lsn, fmt::format("{}:{}:{}", input, lsn, i));
        rows[{k, p}] = r;
      }
      std::vector<EdgeSstRecord> ordered;
      for (auto& [pair, r] : rows) {
        ordered.push_back(r);
        auto it = model.find(pair);
        // Inputs are visited in order: an equal LSN keeps the earlier one.
        if (it == model.end() || r.lsn > it->second.lsn)
          model[pair] = Version{r.lsn, r.tombstone, r.tombstone ? "-" : *r.property_values[0]};
      }
      tables.push_back(table_bytes(ordered));
    }
    auto out = merge_edge_tables(merge_of(tables, drop));
    ASSERT_TRUE(out) << out.error().to_string();
    auto rows = read_back(*out);
    std::vector<std::pair<Pair, Version>> want;
    for (auto& [pair, v] : model)
      if (!(drop && v.tombstone)) want.emplace_back(pair, v);
    ASSERT_EQ(rows.size(), want.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].key, want[i].first.first) << i;
      EXPECT_EQ(rows[i].partner, want[i].first.second) << i;
      EXPECT_EQ(rows[i].lsn, want[i].second.lsn) << i;
      EXPECT_EQ(rows[i].tombstone, want[i].second.tombstone) << i;
      EXPECT_EQ(w_of(rows[i]), want[i].second.w) << i;
    }
  }
}

}  // namespace
}  // namespace velk
