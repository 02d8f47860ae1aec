// Lookups by a number answer through the property indexes exactly what the
// scan compared with the query's equality answers (1 equals 1.0, the float
// 2^53 equals the integer 2^53 + 1, NaN equals nothing), over the memtable,
// over flushed tables and over compacted ones, with newer versions and
// deletions above them.

#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

#include "query/exec/walker/walker_ops.h"
#include "query/schema/schema_commands.h"
#include "storage/index/query_equal_forms.h"
#include "storage/lsm/compaction_executor.h"
#include "storage/lsm_base/compaction_settings.h"
#include "storage/snapshot/engine_caches.h"
#include "storage/memtable/memtable_claims.h"
#include "walker_fixture.h"

namespace velk::walker_test {
namespace {

constexpr int64_t kTwo53 = int64_t{1} << 53;
constexpr double kTwo63 = 9223372036854775808.0;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Stored values of `pid`, one node each; None leaves the property out.
// Records cannot hold NaN or the infinities: only lookups use them.
std::vector<std::optional<Value>> stored_values() {
  return {Value::i64(0),        Value::i64(1),          Value::f64(1.0),      Value::i64(7),
          Value::i64(-1),       Value::i64(kTwo53),     Value::i64(kTwo53 + 1), Value::f64(static_cast<double>(kTwo53)),
          Value::i64(kMax),     Value::i64(kMin),       Value::f64(-0.0),     Value::f64(2.5),
          Value::f64(kTwo63),   Value::f64(1e19),       Value::f64(-1.0),     Value::f64(1e300),
          Value::str("1"),      Value::str("7"),        Value::boolean(true), std::nullopt,
          Value::i64(3),        Value::i64(4),          Value::str("x")};
}

std::vector<RuntimeValue> query_values() {
  using R = RuntimeValue;
  return {R::integer(0),       R::integer(1),         R::integer(7),          R::integer(-1),
          R::integer(3),       R::integer(4),         R::integer(5),          R::integer(kTwo53),
          R::integer(kTwo53 + 1), R::integer(kMax),   R::integer(kMin),       R::float_(0.0),
          R::float_(-0.0),     R::float_(1.0),        R::float_(2.5),         R::float_(static_cast<double>(kTwo53)),
          R::float_(kTwo63),   R::float_(1e19),       R::float_(kNaN),        R::float_(kInf),
          R::float_(-kInf),    R::float_(7.0),        R::float_(5.0),         R::string("1"),
          R::boolean(true)};
}

std::optional<Value> stored_form(const RuntimeValue& v) {
  if (const int64_t* i = v.as_integer()) return Value::i64(*i);
  if (const double* f = v.as_float()) return Value::f64(*f);
  return std::nullopt;
}

struct Numbers {
  Graph g;
  std::vector<NodeId> people;

  Numbers() {
    // Declared before any data (the type is inferred as text) and after it
    // (inferred from the integers).
    schema("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.pid IS UNIQUE");
    for (const auto& v : stored_values()) {
      PropertyMap p;
      if (v) p.insert("pid", *v);
      people.push_back(g.node("Person", p));
      g.node("Item", p);
    }
    g.node("Other", PropertyMap{{"pid", Value::i64(1)}});
    g.commit();
    schema("CREATE INDEX FOR (i:Item) ON (i.pid)");
  }
  void schema(std::string_view text) {
    auto stmt = parser::parse_text(text);
    ASSERT_TRUE(stmt.has_value());
    auto r = query::schema::execute_schema_command(*g.session, client_cache_set(1 << 20), stmt->query.clauses.at(0));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
  // Later versions: 3 deleted, 4 becomes a text, "x" becomes the integer 5.
  void rewrite() {
    EXPECT_TRUE(g.session->tombstone_node(people[20]).has_value());
    g.upsert(people[21], "Person", PropertyMap{{"pid", Value::str("four")}});
    g.upsert(people[22], "Person", PropertyMap{{"pid", Value::i64(5)}});
    g.commit();
  }
  void compact() {
    const CompactionBasis basis = g.session->compaction_basis();
    auto prepared = execute_compaction(basis, CompactionContext{g.session->store(), nullptr},
                                       basis.manifest().schema, compaction_base_bytes(), compaction_level_ratio());
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    auto installed = g.session->install_compaction(std::move(*prepared));
    ASSERT_TRUE(installed) << installed.error().to_string();
  }
};

std::vector<NodeId> ids_of(const exec::ExecResult<std::vector<StoredNode>>& r) {
  EXPECT_TRUE(r.has_value());
  std::vector<NodeId> out;
  if (r) {
    for (const auto& n : *r) out.push_back(n.id);
  }
  return out;
}

std::optional<NodeId> id_of(const exec::ExecResult<std::optional<StoredNode>>& r) {
  EXPECT_TRUE(r.has_value());
  if (!r || !*r) return std::nullopt;
  return (*r)->id;
}

struct ScanRoad {
  ScanRoad() { setenv("VELKDB_PROPERTY_LOOKUP_SCAN", "1", 1); }
  ~ScanRoad() { unsetenv("VELKDB_PROPERTY_LOOKUP_SCAN"); }
};

// Every query value, with each label and none, both forms: the index road
// gives the scan's answer, and for the indexed labels the index answers
// a number itself.
void expect_index_matches_scan(const Snapshot& snap, const std::string& state) {
  for (const RuntimeValue& v : query_values()) {
    for (const std::string label : {"Person", "Item", ""}) {
      const std::string where = state + " " + label + " " + v.debug();
      const auto many = ids_of(exec::walker::nodes_by_property_value(snap, label, "pid", v));
      const auto one = id_of(exec::walker::node_by_property_value(snap, label, "pid", v));
      std::vector<NodeId> scanned_many;
      std::optional<NodeId> scanned_one;
      {
        ScanRoad scan;
        scanned_many = ids_of(exec::walker::nodes_by_property_value(snap, label, "pid", v));
        scanned_one = id_of(exec::walker::node_by_property_value(snap, label, "pid", v));
      }
      EXPECT_EQ(many, scanned_many) << where;
      EXPECT_EQ(one, scanned_one) << where;
      if (auto number = stored_form(v); number && !label.empty()) {
        auto ids = snap.indexed_node_ids_query_equal(label, "pid", *number, std::nullopt);
        ASSERT_TRUE(ids.has_value()) << where;
        EXPECT_EQ(ids->kind, IndexedNodeIds::Kind::Ids) << where;
        EXPECT_EQ(ids->ids, scanned_many) << where;
      }
    }
  }
}

TEST(NumberLookup, IndexesAnswerAsTheScanOverEveryState) {
  Numbers n;
  expect_index_matches_scan(n.g.snap(), "memtable");
  n.g.flush();
  expect_index_matches_scan(n.g.snap(), "flushed");
  n.rewrite();
  expect_index_matches_scan(n.g.snap(), "memtable over tables");
  n.g.flush();
  expect_index_matches_scan(n.g.snap(), "two tables");
  n.compact();
  expect_index_matches_scan(n.g.snap(), "compacted");
  // A sample of the answers themselves: 1 finds the integer and the float.
  const auto ones = ids_of(exec::walker::nodes_by_property_value(n.g.snap(), "Person", "pid", RuntimeValue::integer(1)));
  EXPECT_EQ(ones, (std::vector<NodeId>{n.people[1], n.people[2]}));
  const auto big = ids_of(
      exec::walker::nodes_by_property_value(n.g.snap(), "Person", "pid", RuntimeValue::float_(static_cast<double>(kTwo53))));
  EXPECT_EQ(big, (std::vector<NodeId>{n.people[5], n.people[6], n.people[7]}));
}

TEST(NumberLookup, WriteSnapshotsAnswerThroughTheUniqueIndex) {
  Numbers n;
  n.g.flush();
  n.g.upsert(n.people[0], "Person", PropertyMap{{"pid", Value::f64(9.0)}});
  // Staged writes: the snapshot carries the writer's unique index.
  const Snapshot snap = n.g.write_snap();
  for (const RuntimeValue& v : {RuntimeValue::integer(9), RuntimeValue::float_(1.0), RuntimeValue::integer(0),
                                RuntimeValue::float_(static_cast<double>(kTwo53))}) {
    const auto many = ids_of(exec::walker::nodes_by_property_value(snap, "Person", "pid", v));
    ScanRoad scan;
    EXPECT_EQ(many, ids_of(exec::walker::nodes_by_property_value(snap, "Person", "pid", v))) << v.debug();
  }
}

// The stored forms a lookup probes hold every value the query's equality
// makes equal, and the check agrees with that equality.
TEST(NumberLookup, FormsCoverTheQueryEquality) {
  std::vector<Value> values;
  for (const auto& v : stored_values()) {
    if (v) values.push_back(*v);
  }
  for (int64_t d : {-3, -2, -1, 1, 2, 3}) values.push_back(Value::i64(kTwo53 + d));
  for (int64_t d : {0, 1, 511, 512, 513, 1024, 1025}) values.push_back(Value::i64(kMax - d));
  values.push_back(Value::f64(static_cast<double>(kTwo53 + 2)));
  values.push_back(Value::f64(std::nextafter(kTwo63, 0.0)));
  values.push_back(Value::f64(-kTwo63));
  values.push_back(Value::i64(kMin + 1));
  for (const Value& q : values) {
    std::set<std::string> keys;
    for (const Value& f : query_equal_forms(q)) keys.insert(*property_equality_key(f));
    const RuntimeValue rq = RuntimeValue::from_storage(q);
    for (const Value& s : values) {
      const bool equal = RuntimeValue::cypher_eq(RuntimeValue::from_storage(s), rq);
      EXPECT_EQ(query_equal(s, q), equal) << s.fmt_debug() << " vs " << q.fmt_debug();
      if (equal) {
        EXPECT_TRUE(keys.contains(*property_equality_key(s))) << s.fmt_debug() << " vs " << q.fmt_debug();
      }
    }
  }
  EXPECT_TRUE(query_equal_forms(Value::f64(kNaN)).empty());
  EXPECT_EQ(query_equal_forms(Value::f64(1.5)).size(), 1u);
  // The integers just below 2^63 convert to it.
  EXPECT_EQ(query_equal_forms(Value::f64(kTwo63)).size(), 513u);
}

}  // namespace
}  // namespace velk::walker_test
