// The flush's table build: object names, the index property set, the Nodes
// table of tombstones, and the edge tables' rows, order and names.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "core/byte_codec.h"
#include "core/checksum.h"
#include "core/runtime/runtime.h"
#include "flush_test_util.h"
#include "storage/lsm/flush_edge_tables.h"
#include "storage/lsm/flush_table_build.h"
#include "storage/sst/edges/edge_sst_reader.h"
#include "storage/store/memory_store.h"
#include "storage/store/paths.h"

namespace velk {
namespace {

using flush_test::bytes_of;
using flush_test::nid;
using flush_test::ok;

SharedBytes edge_json(const PropertyMap& props, uint64_t version = 1) {
  return ok(encode_edge_write_record(props, version));
}

StoreHandle memory_store() { return StoreHandle{InMemoryStore::create(), "", "ns"}; }

std::string name_of(const std::string& relative) { return relative.substr(relative.rfind('/') + 1); }

TEST(ObjectNamePart, EncodesAndHashesUserNames) {
  const std::string x96(96, 'x');
  const std::string x97(97, 'x');
  const std::string slashes32(32, '/');  // 96 bytes once encoded
  const std::string slashes33(33, '/');
  struct Case {
    std::string name;
    std::string part;
  } cases[] = {
      {"KNOWS_2-x", "KNOWS_2-x"},
      {"a/b.c", "a%2Fb%2Ec"},
      {"..", "%2E%2E"},
      {"caf\xc3\xa9 %", "caf%C3%A9%20%25"},
      {"", ""},
      {x96, x96},
      {x97, fmt::format("{:016x}", checksum::xxh3_64(x97))},
      {slashes32, [] {
         std::string s;
         for (int i = 0; i < 32; ++i) s += "%2F";
         return s;
       }()},
      {slashes33, fmt::format("{:016x}", checksum::xxh3_64(slashes33))},
  };
  for (const Case& c : cases) EXPECT_EQ(paths::object_name_part(c.name), c.part) << c.name;
}

TEST(IndexPropertySet, OnePerNameStringsWinAndNothingUnique) {
  auto def = [](std::string name, DataTypeKind kind, bool indexed, bool unique) {
    PropertyDef p{std::move(name), DataType(kind), true};
    p.indexed = indexed;
    p.unique = unique;
    return p;
  };
  struct Case {
    const char* what;
    DataTypeKind first;   // on label "A" (met first)
    DataTypeKind second;  // on label "B"
    DataTypeKind expected;
  } cases[] = {
      {"Int64 then Utf8", DataTypeKind::Int64, DataTypeKind::Utf8, DataTypeKind::Utf8},
      {"Utf8 then Int64", DataTypeKind::Utf8, DataTypeKind::Int64, DataTypeKind::Utf8},
      {"Bool then LargeUtf8", DataTypeKind::Bool, DataTypeKind::LargeUtf8, DataTypeKind::Bool},
      {"Int64 then Float64", DataTypeKind::Int64, DataTypeKind::Float64, DataTypeKind::Int64},
      {"Float64 then LargeUtf8", DataTypeKind::Float64, DataTypeKind::LargeUtf8, DataTypeKind::LargeUtf8},
  };
  for (const Case& c : cases) {
    Schema s;
    s.labels["A"] = LabelDef{"A", {def("x", c.first, true, false), def("plain", DataTypeKind::Utf8, false, false)}};
    s.labels["B"] = LabelDef{"B", {def("x", c.second, true, false), def("email", DataTypeKind::Utf8, false, true)}};
    const auto set = collect_index_property_defs(s);
    ASSERT_EQ(set.size(), 2u) << c.what;
    EXPECT_EQ(set[0].name, "email");
    EXPECT_EQ(set[1].name, "x");
    EXPECT_EQ(set[1].data_type.kind(), c.expected) << c.what;
    for (const auto& p : set) EXPECT_TRUE(p.indexed && !p.unique) << p.name;
  }
}

TEST(FlushTableBuild, NothingToBuild) {
  FlushBuildInput in;
  in.store = memory_store();
  EXPECT_TRUE(ok(build_flush_tables(in)).empty());
}

TEST(FlushTableBuild, AllTombstoneNodesTable) {
  FlushBuildInput in;
  in.store = memory_store();
  in.label_dict = {"A"};
  for (uint8_t i = 1; i <= 3; ++i) in.nodes.push_back(FlushNodeEntry{nid(i), nullptr, 100u + i});
  auto tables = ok(build_flush_tables(in));
  ASSERT_EQ(tables.size(), 1u);
  FlushedSst& t = tables[0];
  const SstDescriptor& d = t.descriptor;
  EXPECT_EQ(d.kind, SstKind::Nodes);
  EXPECT_EQ(d.scope, "");
  EXPECT_EQ(d.row_count, 3u);
  EXPECT_EQ(std::get<kind_stats::NodesStats>(d.kind_specific.value).tombstone_count, 3u);
  EXPECT_EQ(d.min_lsn, 101u);
  EXPECT_EQ(d.max_lsn, 103u);
  EXPECT_EQ(d.min_key, nid(1).bytes());
  EXPECT_EQ(d.max_key, nid(3).bytes());
  EXPECT_FALSE(d.label_index);
  EXPECT_FALSE(d.bloom || t.bloom);  // a small table has no filter
  EXPECT_TRUE(d.unique_property_indices.empty() && d.equality_property_indices.empty() &&
              d.composite_equality_indices.empty());
  EXPECT_TRUE(d.per_label_property_stats.empty());

  const std::string id = d.id.to_string();
  EXPECT_EQ(d.path, fmt::format("sst/level0/{}-nodes.parquet", id));
  EXPECT_EQ(t.main.path, paths::join(in.store, {d.path}));
  EXPECT_EQ(t.main.expected_length, d.size_bytes);

  ASSERT_TRUE(d.node_locator);
  const NodeLocatorDescriptor& loc = *d.node_locator;
  EXPECT_EQ(loc.path, fmt::format("sst/level0/{}-nodes.nloc2", id));
  EXPECT_EQ(loc.entry_count, 3u);
  ASSERT_TRUE(loc.property_pages);
  const NodePropertyPagesDescriptor& pp = *loc.property_pages;
  EXPECT_EQ(pp.path, fmt::format("sst/level0/{}-nodes.npp", id));
  EXPECT_EQ(pp.id, d.id);
  EXPECT_EQ(pp.parent_sst_id, d.id);
  EXPECT_EQ(pp.format_version, 1);
  EXPECT_EQ(pp.node_count, 3u);
  EXPECT_EQ(pp.cell_count, 0u);

  // Sidecars: the locator, then the pages; no label index.
  ASSERT_EQ(t.sidecars.size(), 2u);
  EXPECT_EQ(t.sidecars[0].path, paths::join(in.store, {loc.path}));
  EXPECT_EQ(t.sidecars[1].path, paths::join(in.store, {pp.path}));
  EXPECT_EQ(t.sidecars[1].expected_length, pp.size_bytes);
  const std::string locator = bytes_of(std::move(t.sidecars[0].payload));
  EXPECT_EQ(locator.size(), loc.size_bytes);
  // The exact records close the object: 13 bytes each, tombstone encoding,
  // the LSN, decoded length 0.
  ASSERT_GE(locator.size(), 39u);
  const auto* rec = reinterpret_cast<const uint8_t*>(locator.data()) + locator.size() - 39;
  for (int i = 0; i < 3; ++i, rec += 13) {
    EXPECT_EQ(rec[0], 0);
    EXPECT_EQ(byte_codec::load_u64_le(rec + 1), 101u + i);
    EXPECT_EQ(byte_codec::load_u32_le(rec + 9), 0u);
  }
}

TEST(FlushTableBuild, NodesTableSidecarsAndStatistics) {
  // x is Int64 on A and Utf8 on B: the string definition is indexed. The
  // unique email gets an equality index, never a unique one, at flush.
  PropertyDef x_int{"x", DataTypeKind::Int64, true}, x_str{"x", DataTypeKind::Utf8, true};
  PropertyDef email{"email", DataTypeKind::Utf8, true};
  x_int.indexed = x_str.indexed = true;
  email.unique = true;
  Schema schema;
  schema.labels["A"] = LabelDef{"A", {{"age", DataTypeKind::Int64, true}, x_int, email}};
  schema.labels["B"] = LabelDef{"B", {x_str}};
  FlushBuildInput in;
  in.store = memory_store();
  in.schema = schema;
  in.label_dict = {"A", "B"};
  auto node = [](std::vector<uint32_t> labels, PropertyMap props) {
    return ok(NodeWriteRecord{std::move(props), 4, std::move(labels)}.to_json());
  };
  in.nodes.push_back({nid(1), node({0}, PropertyMap{{"age", Value::i64(30)}}), 7});
  in.nodes.push_back({nid(2), nullptr, 8});
  in.nodes.push_back({nid(3), node({0, 1}, PropertyMap{{"age", Value::i64(40)}, {"x", Value::str("s")}}), 9});
  in.nodes.push_back({nid(4), node({}, PropertyMap{}), 10});
  auto tables = ok(build_flush_tables(in));
  ASSERT_EQ(tables.size(), 1u);
  const SstDescriptor& d = tables[0].descriptor;
  EXPECT_EQ(d.row_count, 4u);
  EXPECT_EQ(d.schema_version_max, 4u);
  EXPECT_TRUE(d.unique_property_indices.empty());
  std::vector<std::string> equality;
  for (const auto& e : d.equality_property_indices) equality.push_back(e.property);
  EXPECT_EQ(equality, (std::vector<std::string>{"email", "x"}));
  ASSERT_TRUE(d.label_index);
  EXPECT_EQ(d.label_index->per_label_counts, (std::vector<std::pair<uint32_t, uint64_t>>{{0, 2}, {1, 1}}));
  // Index objects first, the label index last of them, then the locator and
  // the pages.
  const auto& sidecars = tables[0].sidecars;
  ASSERT_GE(sidecars.size(), 3u);
  EXPECT_EQ(sidecars[sidecars.size() - 3].path, paths::join(in.store, {d.label_index->path}));
  EXPECT_EQ(sidecars[sidecars.size() - 2].path, paths::join(in.store, {d.node_locator->path}));
  EXPECT_EQ(sidecars.back().path, paths::join(in.store, {d.node_locator->property_pages->path}));
  EXPECT_EQ(d.node_locator->property_pages->cell_count, 3u);
  // Per label: A's declared age over its two nodes.
  bool saw_age = false;
  for (const auto& s : d.per_label_property_stats) {
    if (s.label_id == 0 && s.property == "age") {
      saw_age = true;
      EXPECT_EQ(s.null_count, 0u);
      EXPECT_EQ(s.min, (StatScalar{StatScalar::Int64{30}}));
      EXPECT_EQ(s.max, (StatScalar{StatScalar::Int64{40}}));
    }
  }
  EXPECT_TRUE(saw_age);
}

TEST(FlushTableBuild, UndecodableNodePayloadFailsTheBuild) {
  FlushBuildInput in;
  in.store = memory_store();
  in.nodes.push_back({nid(1), std::make_shared<const std::string>("{\"properties\":"), 1});
  EXPECT_FALSE(build_flush_tables(in).has_value());
}

std::vector<std::pair<EdgeKey, EdgeKey>> table_order(const std::string& bytes) {
  auto reader = ok(EdgeSstReader::open(Bytes(bytes)));
  std::vector<std::pair<EdgeKey, EdgeKey>> out;
  for (const auto& e : ok(reader->partners())) out.emplace_back(e.key, e.partner);
  return out;
}

TEST(FlushEdgeTables, DirectionsKeysAndNames) {
  const NodeId a = nid(1), b = nid(2), c = nid(3);
  FlushBuildInput in;
  in.store = memory_store();
  in.edges["KNOWS"] = {{a, b, edge_json({}), 1}, {a, c, nullptr, 2}, {b, a, edge_json({}), 3}};
  auto tables = ok(build_flush_tables(in));
  ASSERT_EQ(tables.size(), 2u);
  FlushedSst& fwd = tables[0];
  FlushedSst& inv = tables[1];
  EXPECT_EQ(fwd.descriptor.kind, SstKind::EdgesFwd);
  EXPECT_EQ(inv.descriptor.kind, SstKind::EdgesInv);
  EXPECT_NE(fwd.descriptor.id, inv.descriptor.id);
  const auto& fs = std::get<kind_stats::EdgesStats>(fwd.descriptor.kind_specific.value);
  const auto& is = std::get<kind_stats::EdgesStats>(inv.descriptor.kind_specific.value);
  EXPECT_EQ(fs.key_count, 2u);
  EXPECT_EQ(is.key_count, 3u);
  EXPECT_EQ(fs.tombstone_count, 1u);
  EXPECT_EQ(is.tombstone_count, 1u);
  EXPECT_EQ(fwd.descriptor.row_count, 3u);
  EXPECT_EQ(fwd.descriptor.min_lsn, 1u);
  EXPECT_EQ(fwd.descriptor.max_lsn, 3u);

  // Forward "…ep.csr" with its point sidecar; inverse plain "…csr".
  const std::string fid = fwd.descriptor.id.to_string(), iid = inv.descriptor.id.to_string();
  EXPECT_EQ(fwd.descriptor.path, fmt::format("sst/level0/{}-edges-fwd-KNOWS.ep.csr", fid));
  EXPECT_EQ(inv.descriptor.path, fmt::format("sst/level0/{}-edges-inv-KNOWS.csr", iid));
  ASSERT_EQ(fwd.sidecars.size(), 1u);
  EXPECT_EQ(fwd.sidecars[0].path, paths::join(in.store, {"sst", "level0", fid + "-edges-fwd-KNOWS.epidx"}));
  EXPECT_TRUE(inv.sidecars.empty());

  const std::string fbytes = bytes_of(std::move(fwd.main.payload));
  const std::string ibytes = bytes_of(std::move(inv.main.payload));
  EXPECT_EQ(fbytes.size(), fwd.descriptor.size_bytes);
  using P = std::pair<EdgeKey, EdgeKey>;
  EXPECT_EQ(table_order(fbytes), (std::vector<P>{{a.bytes(), b.bytes()}, {a.bytes(), c.bytes()}, {b.bytes(), a.bytes()}}));
  EXPECT_EQ(table_order(ibytes), (std::vector<P>{{a.bytes(), b.bytes()}, {b.bytes(), a.bytes()}, {c.bytes(), a.bytes()}}));
}

TEST(FlushEdgeTables, TextArenaKeepsEveryTextInPlace) {
  // Texts of every size, empty ones, ones just under and over the size that
  // takes its own block, and some past a whole chunk: each stays readable,
  // unchanged, while later ones are kept.
  using A = EdgeTextArena;
  EdgeTextArena arena;
  std::vector<std::string> texts;
  std::vector<std::string_view> kept;
  uint64_t seed = 3;
  for (size_t i = 0; i < 3000; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    const size_t len = i % 500 == 7    ? A::kChunkBytes + (seed >> 60)
                       : i % 97 == 0   ? 0
                       : i % 211 == 5  ? A::kOwnBlockBytes + i % 2
                                       : (seed >> 33) % 3000;
    std::string t(len, '\0');
    for (size_t c = 0; c < len; ++c) t[c] = static_cast<char>('a' + (i + c) % 26);
    kept.push_back(arena.keep(t));
    texts.push_back(std::move(t));
  }
  size_t total = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(kept[i], texts[i]) << i;
    total += texts[i].size();
  }
  // Room left unused: at most the last chunk, plus what small texts left
  // behind in the chunks they did not fit (under an own block's size each).
  EXPECT_EQ(arena.kept_bytes(), total);
  EXPECT_LE(arena.reserved_bytes() - total, A::kChunkBytes + total / 7);

  // A few small texts take a small first chunk, and a large one between
  // them does not cost the chunk its room: the next small text follows on.
  EdgeTextArena few;
  const std::string_view a = few.keep("{\"a\":1}");
  const std::string big(A::kChunkBytes * 2, 'b');
  EXPECT_EQ(few.keep(big), big);
  const std::string_view c = few.keep("{\"c\":2}");
  EXPECT_EQ(c.data(), a.data() + a.size());
  EXPECT_EQ(few.reserved_bytes(), A::kFirstChunkBytes + big.size());
}

TEST(FlushEdgeTables, DeclaredAndUndeclaredProperties) {
  const NodeId a = nid(1), b = nid(2), c = nid(3);
  const PropertyMap props{{"since", Value::i64(2020)}, {"w", Value::f64(0.5)}};
  // Rows after the first carry less than it did: nothing of an earlier
  // row's decode may reach them.
  const std::vector<FlushEdgeEntry> entries = {{a, b, edge_json(props, 3), 1},
                                               {b, a, nullptr, 2},
                                               {b, c, edge_json(PropertyMap{}, 5), 3},
                                               {c, a, edge_json(PropertyMap{{"w", Value::f64(1.5)}}, 4), 4}};

  // Undeclared: no slots, everything in the overflow object.
  auto loose = ok(flush_edge_rows(nullptr, entries));
  ASSERT_EQ(loose.rows.size(), 4u);
  EXPECT_TRUE(loose.rows[0].property_values.empty());
  std::string all;
  props.to_json(all);
  EXPECT_EQ(loose.rows[0].overflow_json, all);
  EXPECT_TRUE(loose.rows[1].tombstone);
  EXPECT_FALSE(loose.rows[1].overflow_json);
  EXPECT_FALSE(loose.rows[2].overflow_json);
  std::string only_w;
  PropertyMap{{"w", Value::f64(1.5)}}.to_json(only_w);
  EXPECT_EQ(loose.rows[3].overflow_json, only_w);
  EXPECT_EQ(loose.schema_version_min, 3u);
  EXPECT_EQ(loose.schema_version_max, 5u);

  // Declared "since": its slot holds the tagged value, "w" overflows.
  EdgeTypeDef def{"KNOWS", "Person", "City", {{"since", DataTypeKind::Int64, true}}};
  auto typed = ok(flush_edge_rows(&def, entries));
  ASSERT_EQ(typed.rows[0].property_values.size(), 1u);
  EXPECT_EQ(typed.rows[0].property_values[0], Value::i64(2020).to_json_string());
  std::string rest;
  PropertyMap{{"w", Value::f64(0.5)}}.to_json(rest);
  EXPECT_EQ(typed.rows[0].overflow_json, rest);
  EXPECT_FALSE(typed.rows[1].property_values[0]);
  for (size_t r : {2u, 3u}) EXPECT_FALSE(typed.rows[r].property_values[0]) << r;
  EXPECT_FALSE(typed.rows[2].overflow_json);
  EXPECT_EQ(typed.rows[3].overflow_json, only_w);

  // Labels reach the table header: "_" for an undeclared type.
  auto header_of = [&](const EdgeTypeDef* declared, const FlushEdgeRows& rows) {
    auto out = ok(build_flushed_edge_table("KNOWS", declared, rows.rows, EdgeSstDirection::Forward));
    return ok(EdgeSstHeader::decode(bytes_of(std::move(out).into_object())));
  };
  const auto loose_header = header_of(nullptr, loose);
  const auto typed_header = header_of(&def, typed);
  const auto underscore = EdgeSstHeader::make("KNOWS", "_", "_", 0);
  const auto declared = EdgeSstHeader::make("KNOWS", "Person", "City", 0);
  EXPECT_EQ(loose_header.src_label_digest, underscore.src_label_digest);
  EXPECT_EQ(loose_header.dst_label_digest, underscore.dst_label_digest);
  EXPECT_EQ(typed_header.src_label_digest, declared.src_label_digest);
  EXPECT_EQ(typed_header.dst_label_digest, declared.dst_label_digest);
}

TEST(FlushEdgeTables, InverseOrderSortsByDestinationThenSource) {
  // Forward rows in (source, destination) order whose ids differ in their
  // first, middle and last bytes, many sharing a destination: the inverse
  // order is a stable sort of the positions by (destination, source).
  auto id_of = [](uint64_t n) {
    Uuid::Bytes b{};
    b[0] = static_cast<uint8_t>(n % 3 * 0x70);
    b[7] = static_cast<uint8_t>(n / 3 % 5);
    b[8] = static_cast<uint8_t>(n % 7 == 0 ? 0x80 : 1);
    b[15] = static_cast<uint8_t>(n / 15);
    return EdgeKey(b);
  };
  std::set<std::pair<EdgeKey, EdgeKey>> pairs;
  for (uint64_t i = 0; i < 400; ++i) pairs.emplace(id_of(i * 7 % 61), id_of(i * 13 % 29));
  std::vector<EdgeSstRecord> rows;
  for (const auto& [src, dst] : pairs) {
    EdgeSstRecord r;
    r.key = src;
    r.partner = dst;
    rows.push_back(std::move(r));
  }
  std::vector<size_t> want(rows.size());
  std::iota(want.begin(), want.end(), size_t{0});
  std::stable_sort(want.begin(), want.end(), [&](size_t a, size_t b) {
    return std::tie(rows[a].partner, rows[a].key) < std::tie(rows[b].partner, rows[b].key);
  });
  EXPECT_EQ(inverse_edge_order(rows), want);
}

TEST(FlushEdgeTables, InverseOrderOfEntriesOnTheShortKeyIsTheFullKeyOrder) {
  // Hub sources with thousands of destinations, destinations shared by
  // many sources, ids that differ only in their first or last bytes; in
  // parts on a pool and in one sort, and entries whose sources do not
  // ascend (which the full key still orders).
  auto id_of = [](uint64_t n) {
    Uuid::Bytes b{};
    b[0] = static_cast<uint8_t>(n >> 8);
    b[15] = static_cast<uint8_t>(n);
    return NodeId(b);
  };
  auto entries_of = [&](size_t sources, size_t per_source, uint64_t seed) {
    std::set<std::pair<uint64_t, uint64_t>> pairs;
    uint64_t x = seed;
    for (size_t s = 0; s < sources; ++s) {
      const size_t fan = s % 50 == 0 ? per_source * 20 : per_source;
      for (size_t k = 0; k < fan; ++k) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        pairs.emplace(s * 37 % 65521, (x >> 33) % 4099);
      }
    }
    std::vector<FlushEdgeEntry> out;
    for (const auto& [src, dst] : pairs) out.push_back({id_of(src), id_of(dst), nullptr, 1});
    return out;
  };
  runtime::Runtime rt(runtime::Runtime::Options{.workers = 4});
  auto orders = [&](std::span<const FlushEdgeEntry> entries, runtime::Runtime* on) {
    uint64_t distinct_short = 0, distinct_full = 0;
    std::vector<size_t> short_key = inverse_edge_order(entries, on, &distinct_short);
    ::setenv("VELKDB_INVERSE_ORDER_FULL_KEYS", "1", 1);
    std::vector<size_t> full_key = inverse_edge_order(entries, on, &distinct_full);
    ::unsetenv("VELKDB_INVERSE_ORDER_FULL_KEYS");
    EXPECT_EQ(distinct_short, distinct_full);
    return std::pair{short_key, full_key};
  };
  auto stable_sorted = [](std::span<const FlushEdgeEntry> entries) {
    std::vector<size_t> want(entries.size());
    std::iota(want.begin(), want.end(), size_t{0});
    std::stable_sort(want.begin(), want.end(), [&](size_t a, size_t b) {
      return std::tie(entries[a].dst.bytes(), entries[a].src.bytes()) <
             std::tie(entries[b].dst.bytes(), entries[b].src.bytes());
    });
    return want;
  };
  const std::vector<FlushEdgeEntry> large = entries_of(3000, 40, 7);
  ASSERT_GT(large.size(), 100000u);
  const std::vector<FlushEdgeEntry> small = entries_of(40, 30, 11);
  for (const auto* entries : {&large, &small}) {
    for (runtime::Runtime* on : {&rt, static_cast<runtime::Runtime*>(nullptr)}) {
      SCOPED_TRACE(fmt::format("{} entries, pool {}", entries->size(), on != nullptr));
      const auto [short_key, full_key] = orders(*entries, on);
      EXPECT_EQ(short_key, full_key);
      EXPECT_EQ(short_key, stable_sorted(*entries));
    }
  }
  std::vector<FlushEdgeEntry> shuffled = small;
  std::reverse(shuffled.begin(), shuffled.end());
  const auto [short_key, full_key] = orders(shuffled, nullptr);
  EXPECT_EQ(short_key, stable_sorted(shuffled));
  EXPECT_EQ(full_key, stable_sorted(shuffled));
}

TEST(FlushEdgeTables, UserNamesAreEncodedInObjectNames) {
  FlushBuildInput in;
  in.store = memory_store();
  const std::string type = "a/b.c d";
  in.edges[type] = {{nid(1), nid(2), edge_json({}), 1}};
  auto tables = ok(build_flush_tables(in));
  ASSERT_EQ(tables.size(), 2u);
  for (const FlushedSst& t : tables) {
    EXPECT_EQ(t.descriptor.scope, type);
    const std::string name = name_of(t.descriptor.path);
    EXPECT_NE(name.find("-a%2Fb%2Ec%20d."), std::string::npos) << name;
    EXPECT_EQ(t.descriptor.path, "sst/level0/" + name);
    EXPECT_EQ(t.main.path, paths::join(in.store, {t.descriptor.path}));
  }
  EXPECT_EQ(tables[0].sidecars.at(0).path.as_str().find('/', std::string("ns/sst/level0/").size()), std::string::npos);
}

TEST(FlushEdgeTables, UndecodableEdgePayloadFailsTheBuild) {
  FlushBuildInput in;
  in.store = memory_store();
  in.edges["T"] = {{nid(1), nid(2), std::make_shared<const std::string>("[1"), 1}};
  EXPECT_FALSE(build_flush_tables(in).has_value());
}

}  // namespace
}  // namespace velk
