// The flush table build run in parallel against the serial build of the same
// input: every object and every descriptor the same, byte for byte, and the
// decoded edge rows held at once kept within the build's memory budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "flush_test_util.h"
#include "core/runtime/runtime.h"
#include "storage/lsm/flush_table_build.h"
#include "storage/sst/nodes/exact_records_ahead.h"
#include "storage/store/memory_store.h"

namespace velk {
namespace {

using flush_test::bytes_of;
using flush_test::ok;

NodeId nid(uint64_t n) { return NodeId(Uuid::from_u64_pair(0x6a11ce, n)); }

// Edge values of every kind a record stores, for the overflow texts that
// edge point records take as they are: escapes and non-ASCII text, floats
// with and without fractions, negative zero, bytes, vectors, dates, nested
// lists and maps, null.
Value edge_value(uint64_t n) {
  switch (n % 12) {
    case 0: return Value::str("quote \" back \\ tab \t nl \n ctl \x01 \xc3\xa9 \xe2\x82\xac");
    case 1: return Value::f64(3.0);
    case 2: return Value::f64(-0.0);
    case 3: return Value::f64(0.1 + static_cast<double>(n) / 3);
    case 4: return Value::i64(-static_cast<int64_t>(n) * 1000003);
    case 5: return Value::bytes({0, 1, 255, static_cast<uint8_t>(n)});
    case 6: return Value::vec({0.5f, -1.25f, 1e-7f});
    case 7: return Value::date(-719162);
    case 8: return Value::datetime(1700000000123456);
    case 9: return Value::list({Value::i64(1), Value::str("x"), Value::list({}), Value::f64(2.5)});
    case 10: return Value::map(PropertyMap{{"$bytes", Value::str("not bytes")}, {"k", Value::boolean(true)}});
    default: return Value::null();
  }
}

// Mixed kinds: labelled and unlabelled nodes, indexed, composite-indexed and
// plain properties, tombstones; a declared edge type with a declared and an
// undeclared property, an undeclared type, and a type of tombstones only.
FlushBuildInput mixed_input(uint64_t nodes, uint64_t edges_per_type) {
  PropertyDef name{"name", DataTypeKind::Utf8, true};
  name.indexed = true;
  Schema schema;
  schema.labels["Person"] = LabelDef{"Person", {name, {"age", DataTypeKind::Int64, true}}};
  schema.labels["City"] = LabelDef{"City", {{"name", DataTypeKind::Utf8, true}}};
  schema.indexes.push_back(IndexDef{"by_name_age", "Person", {"name", "age"}});
  schema.edge_types["KNOWS"] = EdgeTypeDef{"KNOWS", "Person", "Person", {{"since", DataTypeKind::Int64, true}}};

  FlushBuildInput in;
  in.store = StoreHandle{InMemoryStore::create(), "", "ns"};
  in.schema = schema;
  in.label_dict = {"Person", "City"};
  uint64_t lsn = 0;
  for (uint64_t i = 0; i < nodes; ++i) {
    if (i % 17 == 0) {
      in.nodes.push_back({nid(i), nullptr, ++lsn});
      continue;
    }
    PropertyMap props{{"name", Value::str("n" + std::to_string(i % 500))}};
    if (i % 3) props.insert("age", Value::i64(static_cast<int64_t>(i % 90)));
    if (i % 5 == 0) props.insert("score", Value::f64(static_cast<double>(i) / 7));
    // Long repetitive texts, whose exact records are stored compressed.
    if (i % 11 == 0) props.insert("bio", Value::str(std::string(60 + i % 300, static_cast<char>('a' + i % 7))));
    std::vector<uint32_t> labels;
    if (i % 4) labels.push_back(0);
    if (i % 6 == 0) labels.push_back(1);
    in.nodes.push_back({nid(i), ok(NodeWriteRecord{std::move(props), 2, std::move(labels)}.to_json()), ++lsn});
  }
  uint64_t seed = 7;
  auto next = [&] { return (seed = seed * 6364136223846793005ULL + 1442695040888963407ULL) >> 33; };
  for (const char* type : {"KNOWS", "LIKES", "GONE"}) {
    std::map<std::pair<uint64_t, uint64_t>, SharedBytes> edges;
    while (edges.size() < edges_per_type) {
      const uint64_t src = next() % nodes, dst = next() % nodes;
      SharedBytes payload;
      if (std::string(type) != "GONE" && next() % 11) {
        PropertyMap props;
        if (next() % 2) props.insert("since", Value::i64(static_cast<int64_t>(next() % 2030)));
        if (next() % 3 == 0) props.insert("note", Value::str("e" + std::to_string(next() % 100)));
        if (next() % 2) props.insert("\xc3\xa9t\"at", edge_value(next()));
        // KNOWS's schema versions rise with the source, so that no single
        // part of the type holds both ends of their range.
        const uint64_t version = std::string(type) == "KNOWS" ? 1 + src * 3 / nodes : 1 + next() % 3;
        payload = ok(encode_edge_write_record(props, version));
      }
      edges.emplace(std::make_pair(src, dst), payload);
    }
    auto& list = in.edges[type];
    for (const auto& [ends, payload] : edges) list.push_back({nid(ends.first), nid(ends.second), payload, ++lsn});
  }
  return in;
}

// Version-7 ids from a counter: the same ids for every build of a test.
std::function<Uuid()> pinned_ids() {
  auto n = std::make_shared<unsigned __int128>(0);
  return [n] { return uuid_detail::compose_v7(1760000000000, ++*n); };
}

// Every object and descriptor of a build, in build order (a table's
// sidecars in path order when asked). The creation time is the clock's and
// left out.
std::vector<std::string> dump(std::vector<FlushedSst> tables, bool sidecars_by_path = false) {
  std::vector<std::string> out;
  for (FlushedSst& t : tables) {
    if (sidecars_by_path) {
      std::sort(t.sidecars.begin(), t.sidecars.end(),
                [](const PendingUpload& a, const PendingUpload& b) { return a.path.as_str() < b.path.as_str(); });
    }
    t.descriptor.created_at = {};
    std::string d;
    EXPECT_TRUE(t.descriptor.to_json(d).has_value());
    out.push_back("descriptor " + d);
    out.push_back(t.main.path.as_str() + " " + bytes_of(std::move(t.main.payload)));
    if (t.bloom) out.push_back(t.bloom->path.as_str() + " " + std::string(t.bloom->bytes.view()));
    for (PendingUpload& s : t.sidecars) out.push_back(s.path.as_str() + " " + bytes_of(std::move(s.payload)));
  }
  return out;
}

// Objects compared one by one, named by their path (the bytes would flood
// the log).
void expect_same(const std::vector<std::string>& got, const std::vector<std::string>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(got[i] == want[i]) << what << ": object " << i << " " << want[i].substr(0, want[i].find(' '));
  }
}

std::vector<std::string> build(const FlushBuildInput& in, bool parallel, uint64_t budget, FlushBuildStats* stats,
                               uint64_t node_window_rows = FlushBuildSettings{}.node_decode_window_rows,
                               bool sidecars_by_path = false, std::optional<bool> nodes_after_edges = {}) {
  FlushBuildSettings s;
  s.parallel = parallel;
  s.nodes_after_edges = nodes_after_edges;
  s.memory_budget_bytes = budget;
  s.node_decode_window_rows = node_window_rows;
  s.next_table_id = pinned_ids();
  s.stats = stats;
  return dump(ok(build_flush_tables(in, s)), sidecars_by_path);
}

// A build whose tables are taken as they are handed over (as the flush
// takes their uploads), put back in the order the build returns them. With
// `take_sidecars`, sidecars handed over before their table are taken too
// (their paths noted in `early`) and put back with it, so a table's
// sidecars come in path order.
std::vector<std::string> build_handing_over(const FlushBuildInput& input, bool parallel, bool take_sidecars = false,
                                            std::vector<std::string>* early = nullptr,
                                            std::optional<bool> nodes_after_edges = {}) {
  FlushBuildInput in = input;
  std::mutex mu;
  std::map<Uuid, FlushedSst> handed;
  std::map<Uuid, std::vector<PendingUpload>> handed_early;
  if (take_sidecars) {
    in.sidecars_built = [&](const Uuid& table, std::vector<PendingUpload>& objects) {
      EXPECT_FALSE(objects.empty());
      std::lock_guard lock(mu);
      EXPECT_FALSE(handed.contains(table)) << "sidecars handed over after their table";
      for (PendingUpload& u : objects) handed_early[table].push_back(std::move(u));
      objects.clear();
    };
  }
  in.table_built = [&](FlushedSst& t) {
    FlushedSst taken;
    taken.main = std::exchange(t.main, PendingUpload{});
    taken.sidecars = std::exchange(t.sidecars, {});
    taken.bloom = std::exchange(t.bloom, std::nullopt);
    std::lock_guard lock(mu);
    EXPECT_TRUE(handed.emplace(t.descriptor.id, std::move(taken)).second) << "handed over twice";
  };
  FlushBuildSettings s;
  s.parallel = parallel;
  s.nodes_after_edges = nodes_after_edges;
  s.next_table_id = pinned_ids();
  std::vector<FlushedSst> tables = ok(build_flush_tables(in, s));
  EXPECT_EQ(handed.size(), tables.size());
  for (FlushedSst& t : tables) {
    auto it = handed.find(t.descriptor.id);
    if (it == handed.end()) {
      ADD_FAILURE() << "not handed over: " << t.descriptor.path;
      continue;
    }
    t.main = std::move(it->second.main);
    t.sidecars = std::move(it->second.sidecars);
    t.bloom = std::move(it->second.bloom);
    if (auto sidecars = handed_early.find(t.descriptor.id); sidecars != handed_early.end()) {
      for (PendingUpload& u : sidecars->second) {
        if (early) early->push_back(u.path.as_str());
        t.sidecars.push_back(std::move(u));
      }
      handed_early.erase(sidecars);
    }
  }
  EXPECT_TRUE(handed_early.empty()) << "sidecars handed over for no table of the build";
  return dump(std::move(tables), take_sidecars);
}

TEST(FlushParallelBuild, SameObjectsAsSerialWithinTheBudget) {
  // Over two Parquet row buffers of nodes; about 1 MiB of rows per type,
  // each type decoded in parts.
  const FlushBuildInput in = mixed_input(40000, 12000);
  FlushBuildStats serial_stats;
  const std::vector<std::string> serial = build(in, false, kDefaultFlushBuildMemoryBytes, &serial_stats);
  ASSERT_GE(serial.size(), 3 + 3 * 2 * 2u);  // a descriptor and a table object per table, some sidecars
  const uint64_t largest = serial_stats.largest_edge_type_bytes;
  ASSERT_GT(largest, 0u);
  EXPECT_EQ(serial_stats.peak_edge_row_bytes, largest);

  // Node records decoded once for three readers: in windows that split the
  // table's row buffers and keep the readers apart (many small windows).
  const uint64_t kWindow = FlushBuildSettings{}.node_decode_window_rows;
  struct Case {
    const char* what;
    uint64_t budget;
    uint64_t peak_at_most;
    uint64_t node_window_rows;
  } cases[] = {
      {"every type at once", kDefaultFlushBuildMemoryBytes, kDefaultFlushBuildMemoryBytes, kWindow},
      {"one type at a time", largest + largest / 2, largest + largest / 2, kWindow},
      {"a type above the budget runs alone", largest / 4, largest, kWindow},
      {"node windows across row buffers", kDefaultFlushBuildMemoryBytes, kDefaultFlushBuildMemoryBytes, 1000},
      {"node windows of a few rows", kDefaultFlushBuildMemoryBytes, kDefaultFlushBuildMemoryBytes, 7},
      {"one node window", kDefaultFlushBuildMemoryBytes, kDefaultFlushBuildMemoryBytes, 1 << 20},
  };
  for (const Case& c : cases) {
    FlushBuildStats stats;
    expect_same(build(in, true, c.budget, &stats, c.node_window_rows), serial, c.what);
    EXPECT_LE(stats.peak_edge_row_bytes, c.peak_at_most) << c.what;
    EXPECT_GE(stats.peak_edge_row_bytes, largest) << c.what;
  }
  // Tables handed over as each is done (from the build's threads) are the
  // same objects, each handed over once.
  expect_same(build_handing_over(in, false), serial, "serial, handed over");
  expect_same(build_handing_over(in, true), serial, "parallel, handed over");
  // The parallel build hands the Nodes table's sidecars over as each is
  // done (label index, node locator, property pages; the serial build keeps
  // them with the table): the same objects, each once.
  const std::vector<std::string> serial_by_path = build(in, false, kDefaultFlushBuildMemoryBytes, nullptr, kWindow, true);
  std::vector<std::string> early;
  // The Nodes table built beside the edge types or after them (the road
  // for few cores): the same objects either way.
  for (const bool nodes_after_edges : {false, true}) {
    SCOPED_TRACE(nodes_after_edges ? "nodes after the edge types" : "nodes beside the edge types");
    expect_same(build(in, true, kDefaultFlushBuildMemoryBytes, nullptr, kWindow, false, nodes_after_edges), serial,
                "parallel");
    expect_same(build_handing_over(in, true, false, nullptr, nodes_after_edges), serial, "parallel, handed over");
    early.clear();
    expect_same(build_handing_over(in, true, true, &early, nodes_after_edges), serial_by_path,
                "parallel, sidecars handed over early");
    for (const char* end : {"-nodes.nloc2", "-nodes.npp", ".pidx"}) {
      EXPECT_TRUE(std::any_of(early.begin(), early.end(), [&](const std::string& p) { return p.ends_with(end); }))
          << "not handed over early: " << end;
    }
  }
  early.clear();
  expect_same(build_handing_over(in, false, true, &early), serial_by_path, "serial, sidecars asked for");
  EXPECT_TRUE(early.empty());
}

// Exact node records encoded ahead (as commits of a load have them) are
// taken only for rows of the same id, LSN and payload: a node written again
// since, or a record of other bytes under the same LSN, is encoded anew, and
// every object stays what a build without them writes.
TEST(FlushParallelBuild, ExactRecordsEncodedAheadAsWithout) {
  const FlushBuildInput in = mixed_input(20000, 2000);
  const std::vector<std::string> serial = build(in, false, kDefaultFlushBuildMemoryBytes, nullptr);
  runtime::Runtime& rt = runtime::Runtime::current_or_global();
  auto rows_of = [&](size_t from, size_t step, auto change) {
    std::vector<NodeSstRow> rows;
    for (size_t i = from; i < in.nodes.size(); i += step) {
      const FlushNodeEntry& e = in.nodes[i];
      if (!e.payload) continue;
      NodeSstRow row{e.payload, e.id, e.lsn, nullptr, {}};
      change(row);
      rows.push_back(std::move(row));
    }
    return rows;
  };
  struct Case {
    const char* what;
    std::function<void(ExactRecordsAhead&)> fill;
    // Whether the live row at this index of the input has its record ahead.
    std::function<bool(size_t)> ahead;
  } cases[] = {
      {"every live row ahead, in reverse",
       [&](ExactRecordsAhead& a) {
         a.add(
             [&] {
               auto rows = rows_of(0, 1, [](NodeSstRow&) {});
               std::reverse(rows.begin(), rows.end());
               return rows;
             },
             rt);
       },
       [](size_t) { return true; }},
      {"older versions and other bytes under the same LSN come later",
       [&](ExactRecordsAhead& a) {
         a.add([&] { return rows_of(0, 2, [](NodeSstRow&) {}); }, rt);
         a.add([&] { return rows_of(0, 3, [](NodeSstRow& r) { --r.lsn; }); }, rt);
         a.add(
             [&] {
               return rows_of(1, 2,
                              [](NodeSstRow& r) { r.payload = SharedBytes(std::string(r.payload.view()) + " "); });
             },
             rt);
       },
       [](size_t i) { return i % 2 == 0; }},
  };
  for (const Case& c : cases) {
    for (const bool parallel : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (parallel ? ", parallel" : ", serial"));
      FlushBuildInput with = in;
      with.exact_ahead = std::make_shared<ExactRecordsAhead>();
      c.fill(*with.exact_ahead);
      with.exact_ahead->settle();
      size_t found = 0, want = 0;
      // A walk gives the very record a search gives: in id order, and with
      // rows asked again, skipped and behind the last one.
      ExactRecordsAhead::Walk walk(*with.exact_ahead), jumping(*with.exact_ahead);
      for (size_t i = 0; i < in.nodes.size(); ++i) {
        const FlushNodeEntry& e = in.nodes[i];
        const NodeSstRow row{e.payload, e.id, e.lsn, nullptr, {}};
        const std::span<const uint8_t> searched = with.exact_ahead->find(row);
        const std::span<const uint8_t> walked = walk.find(row);
        ASSERT_EQ(walked.data(), searched.data()) << "node " << i;
        ASSERT_EQ(walked.size(), searched.size()) << "node " << i;
        const size_t j = (i * 7919) % in.nodes.size();
        const FlushNodeEntry& o = in.nodes[i % 3 == 0 ? j : i];
        const NodeSstRow other{o.payload, o.id, o.lsn, nullptr, {}};
        ASSERT_EQ(jumping.find(other).data(), with.exact_ahead->find(other).data()) << "node " << i;
        if (!e.payload) continue;
        const bool hit = !searched.empty();
        found += hit;
        want += c.ahead(i);
        EXPECT_EQ(hit, c.ahead(i)) << "node " << i;
        if (hit != c.ahead(i)) break;
      }
      EXPECT_GT(found, in.nodes.size() / 3);
      EXPECT_EQ(found, want);
      expect_same(build(with, parallel, kDefaultFlushBuildMemoryBytes, nullptr), serial, c.what);
    }
  }
  // Past its byte cap a batch is not kept (nor those after it): its rows
  // are encoded by the build.
  FlushBuildInput capped = in;
  capped.exact_ahead = std::make_shared<ExactRecordsAhead>(1);
  capped.exact_ahead->add([&] { return rows_of(0, 1, [](NodeSstRow&) {}); }, rt);
  capped.exact_ahead->add([&] { return rows_of(0, 1, [](NodeSstRow&) {}); }, rt);
  capped.exact_ahead->settle();
  EXPECT_EQ(capped.exact_ahead->encoded_rows(), 0u);
  expect_same(build(capped, true, kDefaultFlushBuildMemoryBytes, nullptr), serial, "capped");
}

// A switch set to 1 for the rest of a scope.
class SwitchOn {
 public:
  explicit SwitchOn(const char* name) : name_(name) { setenv(name, "1", 1); }
  ~SwitchOn() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(FlushParallelBuild, EdgeRowsTakenFromTheirRecordsAsDecoded) {
  // The undeclared type mixes records whose properties are taken as written
  // with ones that must be decoded (escaped and non-ASCII names, tagged
  // values); its schema versions vary.
  const FlushBuildInput in = mixed_input(3000, 8000);
  const std::vector<std::string> taken = build(in, true, kDefaultFlushBuildMemoryBytes, nullptr);
  {
    // Undeclared types held as whole rows rather than overflow texts alone.
    const SwitchOn whole_rows("VELKDB_FLUSH_EDGE_WHOLE_ROWS");
    expect_same(build(in, true, kDefaultFlushBuildMemoryBytes, nullptr), taken, "parallel, whole rows");
  }
  const SwitchOn simple_rows("VELKDB_SIMPLE_EDGE_ROWS");
  expect_same(build(in, true, kDefaultFlushBuildMemoryBytes, nullptr), taken, "parallel, every record decoded");
  expect_same(build(in, false, kDefaultFlushBuildMemoryBytes, nullptr), taken, "serial, every record decoded");
}

// Types large enough for the inverse order to be sorted in buckets: one
// with half its edges into a single hub (one destination across many
// buckets' worth of rows), self loops and deleted edges; one of uniform
// ends whose ids differ only in their last bytes. Nodes over several
// locator windows, each of several labels.
FlushBuildInput large_types_input() {
  FlushBuildInput in = mixed_input(70000, 10);
  in.edges.clear();
  uint64_t lsn = 1000000;
  uint64_t seed = 11;
  auto next = [&] { return (seed = seed * 6364136223846793005ULL + 1442695040888963407ULL) >> 33; };
  auto payload = [&](uint64_t n) {
    PropertyMap props{{"w", Value::i64(static_cast<int64_t>(n))}, {"c", edge_value(n)}};
    if (n % 2) props.insert("since", Value::i64(static_cast<int64_t>(n % 2030)));
    return ok(encode_edge_write_record(props, 1 + n % 4));
  };
  {
    std::map<std::pair<uint64_t, uint64_t>, SharedBytes> edges;
    for (uint64_t src = 0; edges.size() < 150000; src = (src + 1) % 70000) {
      const uint64_t r = next();
      const uint64_t dst = r % 2 ? 5 : r % 3 == 0 ? src : next() % 70000;
      edges.emplace(std::make_pair(src, dst), r % 13 == 0 ? SharedBytes() : payload(r));
    }
    auto& list = in.edges["HUB"];
    for (const auto& [ends, p] : edges) list.push_back({nid(ends.first), nid(ends.second), p, ++lsn});
  }
  {
    std::map<std::pair<uint64_t, uint64_t>, SharedBytes> edges;
    while (edges.size() < 100000) edges.emplace(std::make_pair(next() % 400, next() % 400), payload(next()));
    auto& list = in.edges["KNOWS"];
    for (const auto& [ends, p] : edges) list.push_back({nid(ends.first), nid(ends.second), p, ++lsn});
  }
  return in;
}

TEST(FlushParallelBuild, LargeTypesAndManyNodeWindowsAsSerial) {
  const FlushBuildInput in = large_types_input();
  const std::vector<std::string> serial = build(in, false, kDefaultFlushBuildMemoryBytes, nullptr);
  ASSERT_GE(serial.size(), 3 * 2u);
  expect_same(build(in, true, kDefaultFlushBuildMemoryBytes, nullptr), serial, "default settings");
  expect_same(build(in, true, 1, nullptr, 3000), serial, "one type at a time, small node windows");
  for (const bool nodes_after_edges : {false, true}) {
    expect_same(build(in, true, kDefaultFlushBuildMemoryBytes, nullptr, 3000, false, nodes_after_edges), serial,
                nodes_after_edges ? "nodes after the edge types" : "nodes beside the edge types");
  }
  {
    const SwitchOn whole_rows("VELKDB_FLUSH_EDGE_WHOLE_ROWS");
    expect_same(build(in, true, kDefaultFlushBuildMemoryBytes, nullptr), serial, "parallel, whole edge rows");
  }
  // Node records decoded by the general reader alone: the same objects.
  const SwitchOn records_read("VELKDB_NODE_RECORDS_READER");
  expect_same(build(in, true, kDefaultFlushBuildMemoryBytes, nullptr), serial, "parallel, node records read");
  expect_same(build(in, false, kDefaultFlushBuildMemoryBytes, nullptr), serial, "serial, node records read");
}

TEST(FlushParallelBuild, FailsWithTheSerialBuildsError) {
  // Two bad payloads: the build reports the first one a serial build meets,
  // whether they are in two tables or in two parts of one large type.
  struct Case {
    const char* what;
    FlushBuildInput in;
    uint64_t node_window_rows = FlushBuildSettings{}.node_decode_window_rows;
  };
  std::vector<Case> cases;
  // Node records that do not decode, read by the table, the index builds
  // and the pages from one shared decode: the table meets the first.
  cases.push_back({"two node records in two windows", mixed_input(3000, 50), 400});
  cases.back().in.nodes[2500].payload = std::make_shared<const std::string>("{\"properties\":");
  cases.back().in.nodes[1201].payload = std::make_shared<const std::string>("[1");
  cases.push_back({"two tables", mixed_input(200, 50)});
  cases.back().in.edges["GONE"][3].payload = std::make_shared<const std::string>("{\"properties\":");
  cases.back().in.edges["LIKES"][5].payload = std::make_shared<const std::string>("[1");
  cases.push_back({"two parts of one type", mixed_input(2000, 12000)});
  cases.back().in.edges["LIKES"][2000].payload = std::make_shared<const std::string>("{\"properties\":");
  cases.back().in.edges["LIKES"][11000].payload = std::make_shared<const std::string>("[1");
  // Point records over their size limit in two types: the sidecar, built
  // beside the forward table, fails the build as the writer building both
  // would.
  cases.push_back({"point records over their limit", mixed_input(2000, 12000)});
  const SharedBytes big = ok(encode_edge_write_record(PropertyMap{{"note", Value::str(std::string(3000, 'x'))}}, 1));
  cases.back().in.edges["KNOWS"][9000].payload = big;
  cases.back().in.edges["LIKES"][100].payload = big;
  cases.push_back({"a point record over its limit, nothing declared", mixed_input(2000, 12000)});
  cases.back().in.edges["LIKES"][7000].payload = big;
  setenv("VELKDB_EDGE_POINT_MAX_ENTRY_BYTES", "2000", 1);
  struct Unset {
    ~Unset() { unsetenv("VELKDB_EDGE_POINT_MAX_ENTRY_BYTES"); }
  } unset;
  for (const Case& c : cases) {
    FlushBuildSettings serial;
    serial.parallel = false;
    auto expected = build_flush_tables(c.in, serial);
    ASSERT_FALSE(expected.has_value()) << c.what;
    FlushBuildSettings parallel;
    parallel.node_decode_window_rows = c.node_window_rows;
    for (int i = 0; i < 6; ++i) {
      // Nodes beside the edge types, then after them.
      parallel.nodes_after_edges = i % 2 == 1;
      auto got = build_flush_tables(c.in, parallel);
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error().to_string(), expected.error().to_string()) << c.what << ", " << i;
    }
  }
}

}  // namespace
}  // namespace velk
