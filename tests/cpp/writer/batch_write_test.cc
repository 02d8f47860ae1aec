// Bulk MERGE and SET: the chunked forms over a list parameter, the batched
// forms on the general path, and their agreement with row-by-row writes.

#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "query/exec/write/write_correlated.h"
#include "query/exec/write/write_merge_create.h"
#include "writer_fixture.h"

namespace velk::writer_test {
namespace {

using exec::ValueMap;
using writer::WriteContext;

RuntimeValue str(std::string s) { return RuntimeValue::string(std::move(s)); }

RuntimeValue row_of(std::initializer_list<ValueMap::Entry> entries) { return RuntimeValue::map(ValueMap(entries)); }

Params rows_param(std::vector<RuntimeValue> rows) { return Params{{"rows", RuntimeValue::list(std::move(rows))}}; }

// Sets VELKDB_CORRELATED_WRITE_CHUNK_ROWS for one scope.
class ChunkRows {
 public:
  explicit ChunkRows(const char* value) { ::setenv(writer::kCorrelatedWriteChunkRowsVar, value, 1); }
  ~ChunkRows() { ::unsetenv(writer::kCorrelatedWriteChunkRowsVar); }
};

class BatchWriteTest : public WriterFixture {
 protected:
  // Person.email unique, handle unique too; Tag.name plain.
  void SetUp() override {
    WriterFixture::SetUp();
    optimize_ = true;
  }

  // A fresh store holding what `create` writes, flushed into tables or not.
  void start_over(std::string_view create, bool flushed) {
    SetUp();
    open();
    commit(create);
    if (flushed) {
      ASSERT_TRUE(session_->flush(session_->manifest().schema).has_value());
    }
  }

  // Runs a write statement without discarding what it staged when it fails.
  auto stage_keeping(std::string_view text, const Params& params) {
    auto plan = plan::optimize::optimize_with_statistics(*parser::parse_text(text),
                                                         plan::PlannerStatistics::collect(session_->manifest()));
    EXPECT_TRUE(plan.has_value());
    stats_ = writer::WriteContext{};
    return writer::execute_write(*plan, *session_, params, stats_, plan::build_exec_context(*plan), false);
  }

  // A fresh session over the stored data: its unique index knows nothing.
  void reopen() {
    session_.reset();
    auto s = WriterSession::open(store_);
    ASSERT_TRUE(s.has_value());
    session_ = std::move(*s);
  }

  void open_people() {
    declare("Person", "email", /*unique=*/true);
    declare("Person", "handle", /*unique=*/true);
    declare("Tag", "name", /*unique=*/false);
    open();
  }

  std::string canon(const StoredNode& n) {
    std::string s;
    for (const auto& l : n.labels) s += l + ":";
    for (const auto& [k, v] : n.properties) s += k + "=" + v.fmt_debug() + ",";
    return s;
  }
  // The graph without ids: node texts and edge texts, sorted.
  std::vector<std::string> graph(std::initializer_list<std::string_view> edge_types = {}) {
    std::vector<std::string> out;
    std::map<NodeId, std::string> by_id;
    for (const StoredNode& n : nodes()) {
      by_id[n.id] = canon(n);
      out.push_back(by_id[n.id]);
    }
    for (std::string_view t : edge_types) {
      for (const EdgeRecord& e : edges(t)) {
        std::string s = std::string(t) + "(" + by_id[e.src] + ")->(" + by_id[e.dst] + ")";
        for (const auto& [k, v] : e.properties) s += k + "=" + v.fmt_debug() + ",";
        out.push_back(std::move(s));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<RuntimeValue> people_rows(int n, int offset = 0) {
    std::vector<RuntimeValue> rows;
    for (int i = 0; i < n; ++i) {
      rows.push_back(row_of({{"email", str("e" + std::to_string(offset + i))}, {"name", str("n" + std::to_string(i))}}));
    }
    return rows;
  }
};

TEST(CorrelatedChunkRows, SettingValues) {
  const std::pair<std::optional<std::string>, uint64_t> cases[] = {
      {std::nullopt, 128}, {"", 128},   {"0", 128},     {"-5", 128},    {" 64", 128},  {"abc", 128},
      {"+", 128},          {"99999999999999999999", 128}, {"+64", 64}, {"5000", 1024}, {"1024", 1024}, {"1023", 1023},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(writer::parse_correlated_write_chunk_rows(value), expected) << value.value_or("<unset>");
  }
}

TEST_F(BatchWriteTest, MergeRunsInChunksAndSeesItsOwnNodes) {
  open_people();
  commit("UNWIND range(0, 99) AS i CREATE (:Person {email: 'e' + toString(i), name: 'old'})");
  auto rows = run("UNWIND $rows AS r MERGE (n:Person {email: r.email}) ON CREATE SET n.name = r.name",
                  rows_param(people_rows(300)));
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(stats_.chunks, 3u);
  EXPECT_EQ(stats_.max_chunk_rows, 128u);
  EXPECT_LE(stats_.batched_lookups, 3u);
  EXPECT_EQ(stats_.batch_max_found, 100u);
  EXPECT_EQ(stats_.nodes_created, 200u);
  EXPECT_EQ(stats_.properties_set, 200u);
  auto people = nodes("Person");
  ASSERT_EQ(people.size(), 300u);
  for (const StoredNode& n : people) {
    const int i = std::stoi(n.properties.get("email")->as_str()->substr(1));
    EXPECT_EQ(*n.properties.get("name")->as_str(), i < 100 ? "old" : "n" + std::to_string(i)) << i;
  }

  // A new key twice in one chunk: the second row matches the first row's node.
  // A fresh session's index knows no key: one property lookup.
  session_->discard_staged();
  reopen();
  rows = run(
      "UNWIND $rows AS r MERGE (n:Person {email: r.email}) ON CREATE SET n.c = r.name ON MATCH SET n.m = r.name",
      rows_param({row_of({{"email", str("new")}, {"name", str("a")}}), row_of({{"email", str("new")}, {"name", str("b")}})}));
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_EQ(stats_.nodes_created, 1u);
  EXPECT_EQ(stats_.overlay_rows, 1u);
  EXPECT_EQ(stats_.batched_lookups, 1u);
  auto made = nodes("Person");
  EXPECT_EQ(made.size(), 101u);
  ASSERT_TRUE(std::any_of(made.begin(), made.end(), [](const StoredNode& n) {
    const Value* c = n.properties.get("c");
    const Value* m = n.properties.get("m");
    return c && m && *c->as_str() == "a" && *m->as_str() == "b";
  }));
}

TEST_F(BatchWriteTest, ChunkSizeComesFromTheEnvironment) {
  open_people();
  ChunkRows setting("+64");
  ASSERT_TRUE(run("UNWIND $rows AS r MERGE (n:Person {email: r.email})", rows_param(people_rows(300))).has_value());
  EXPECT_EQ(stats_.chunks, 5u);
  EXPECT_EQ(stats_.max_chunk_rows, 64u);
  EXPECT_EQ(nodes("Person").size(), 300u);
}

TEST_F(BatchWriteTest, SetRunsInChunksAndBuildsOnEarlierChunks) {
  open_people();
  commit("UNWIND range(0, 999) AS i CREATE (:Person {email: 'e' + toString(i)})");
  std::vector<RuntimeValue> rows = people_rows(1000);
  rows.push_back(row_of({{"email", RuntimeValue::null()}, {"name", str("x")}}));
  rows.push_back(row_of({{"email", str("missing")}, {"name", str("x")}}));
  auto out = run("UNWIND $rows AS r MATCH (n:Person {email: r.email}) SET n.name = r.name", rows_param(rows));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(stats_.chunks, 8u);
  EXPECT_LE(stats_.batched_lookups, 8u);
  EXPECT_EQ(stats_.properties_set, 1000u);
  for (const StoredNode& n : nodes("Person")) {
    EXPECT_EQ(*n.properties.get("name")->as_str(), "n" + n.properties.get("email")->as_str()->substr(1));
  }

  // The same key in two chunks: the second update reads the first one's node.
  session_->discard_staged();
  ChunkRows setting("2");
  auto v = [](const char* email, int64_t x) { return row_of({{"email", str(email)}, {"v", RuntimeValue::integer(x)}}); };
  out = run("UNWIND $rows AS r MATCH (n:Person {email: r.email}) SET n.total = coalesce(n.total, 0) + r.v",
            rows_param({v("e1", 1), v("e2", 10), v("e1", 100)}));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(stats_.chunks, 2u);
  EXPECT_EQ(stats_.overlay_rows, 1u);
  for (const StoredNode& n : nodes("Person")) {
    const std::string& email = *n.properties.get("email")->as_str();
    if (email == "e1" || email == "e2") {
      EXPECT_EQ(*n.properties.get("total")->as_i64(), email == "e1" ? 101 : 10);
    }
  }
}

// Every declined form stages nothing first: the general path alone makes the
// graph, the same as the statement with its rows consumed.
TEST_F(BatchWriteTest, DeclinedFormsGiveTheGeneralPathsGraph) {
  open_people();
  commit("CREATE (:Person {email: 'e1', name: 'x', handle: 'h1'}), (:Tag {name: 't1'})");
  const Params people = rows_param({row_of({{"email", str("e1")}, {"name", str("x")}, {"other", str("o")}}),
                                    row_of({{"email", str("e2")}, {"name", str("y")}, {"other", str("p")}})});
  const Params tags = rows_param({row_of({{"name", str("t1")}}), row_of({{"name", str("t2")}})});
  const Params null_key = rows_param({row_of({{"email", RuntimeValue::null()}})});
  const Params int_key = rows_param({row_of({{"email", RuntimeValue::integer(1)}, {"name", str("z")}})});
  Params with_x = people;
  with_x.insert("x", str("e3"));
  struct Case {
    const char* name;
    const char* query;
    const Params* params;
    bool stage_first = false;
  };
  const Case cases[] = {
      {"rows wanted", "UNWIND $rows AS r MERGE (n:Person {email: r.email}) ON CREATE SET n.name = r.name RETURN n",
       &people},
      {"key changed", "UNWIND $rows AS r MERGE (n:Person {email: r.email}) SET n.email = r.other", &people},
      {"two entries", "UNWIND $rows AS r MERGE (n:Person {email: r.email, name: r.name})", &people},
      {"key from a parameter", "UNWIND $rows AS r MERGE (n:Person {email: $x}) ON MATCH SET n.m = r.name", &with_x},
      {"literal list", "UNWIND [{email: 'e1'}, {email: 'e9'}] AS r MERGE (n:Person {email: r.email})", &people},
      {"key not unique", "UNWIND $rows AS r MERGE (n:Tag {name: r.name}) ON MATCH SET n.seen = true", &tags},
      {"node staged before", "UNWIND $rows AS r MERGE (n:Person {email: r.email}) ON CREATE SET n.name = r.name",
       &people, true},
      {"null key", "UNWIND $rows AS r MERGE (n:Person {email: r.email})", &null_key},
      {"integer key", "UNWIND $rows AS r MERGE (n:Person {email: r.email}) ON CREATE SET n.name = r.name", &int_key},
      {"integer key of SET", "UNWIND $rows AS r MATCH (n:Person {email: r.email}) SET n.name = r.name", &int_key},
      {"label item", "UNWIND $rows AS r MATCH (n:Person {email: r.email}) SET n:Vip, n.name = r.name", &people},
      {"map addition", "UNWIND $rows AS r MATCH (n:Person {email: r.email}) SET n += {name: r.name}", &people},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stage = [&] {
      if (!c.stage_first) return;
      NodeWriteRecord rec;
      rec.properties.insert("email", Value::str("staged"));
      ASSERT_TRUE(session_->upsert_node("Person", NodeId::generate(), rec).has_value());
    };
    stage();
    auto plain = run(c.query, *c.params);
    ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
    EXPECT_EQ(stats_.chunks, 0u);
    EXPECT_EQ(stats_.max_chunk_rows, 0u);
    const auto declined = graph();
    const auto counts = std::make_tuple(stats_.nodes_created, stats_.properties_set, stats_.labels_changed);
    session_->discard_staged();

    // The reference: the same writes with their rows consumed.
    stage();
    std::string consumed = c.query;
    if (consumed.find("RETURN") == std::string::npos) consumed += " RETURN 1";
    ASSERT_TRUE(run(consumed, *c.params).has_value());
    EXPECT_EQ(declined, graph());
    EXPECT_EQ(counts, std::make_tuple(stats_.nodes_created, stats_.properties_set, stats_.labels_changed));
    session_->discard_staged();
  }
  // A missing list: the general path names it.
  EXPECT_EQ(error_of("UNWIND $rows AS r MERGE (n:Person {email: r.email})"),
            error_of("UNWIND $rows AS r MERGE (n:Person {email: r.email}) RETURN n"));
  EXPECT_NE(error_of("UNWIND $rows AS r MATCH (n:Person {email: r.email}) SET n.name = r.name").find("not provided"),
            std::string::npos);
}

TEST_F(BatchWriteTest, FailureInALaterChunkLeavesTheUniqueIndexTrue) {
  open_people();
  commit("CREATE (:Person {email: 'old', handle: 'taken'})");
  std::vector<RuntimeValue> rows;
  for (int i = 0; i < 130; ++i) {
    rows.push_back(row_of({{"email", str("e" + std::to_string(i))},
                           {"handle", str(i == 129 ? "taken" : "h" + std::to_string(i))}}));
  }
  const std::string message =
      error_of("UNWIND $rows AS r MERGE (n:Person {email: r.email}) ON CREATE SET n.handle = r.handle", rows_param(rows));
  EXPECT_NE(message.find("unique"), std::string::npos) << message;
  EXPECT_EQ(stats_.chunks, 2u);
  EXPECT_FALSE(session_->has_pending());
  // Keys created by the first chunk are free again; stored ones are held.
  commit("CREATE (:Person {email: 'e0', handle: 'h0'}), (:Person {email: 'e128', handle: 'h128'})");
  EXPECT_EQ(nodes("Person").size(), 3u);
  EXPECT_NE(error_of("CREATE (:Person {email: 'old'})").find("unique"), std::string::npos);
  EXPECT_NE(error_of("MERGE (n:Person {email: 'e0'}) ON MATCH SET n.handle = 'taken'").find("unique"),
            std::string::npos);
}

TEST_F(BatchWriteTest, SingleNodeMergeResolvesAllRowsInOneLookup) {
  declare("Person", "email", /*unique=*/true);
  schema_.constraints.push_back(Constraint{"k_unique", "K", {"k"}, ConstraintKind::Unique});
  open();
  commit("UNWIND range(0, 4999) AS i CREATE (:Person {email: 'e' + toString(i)})");
  reopen();
  auto rows = run("UNWIND $rows AS r MERGE (n:Person {email: r.email}) ON MATCH SET n.seen = true RETURN n",
                  rows_param(people_rows(10000)));
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_EQ(stats_.batched_lookups, 1u);
  EXPECT_EQ(stats_.nodes_created, 5000u);
  ASSERT_EQ(rows->size(), 10000u);
  EXPECT_EQ(*node_of((*rows)[7000], "n").properties.get("email")->as_string(), "e7000");
  EXPECT_EQ(nodes("Person").size(), 10000u);
  session_->discard_staged();
  // The unique index now decides every key: no lookup at all.
  ASSERT_TRUE(run("UNWIND $rows AS r MERGE (n:Person {email: r.email}) RETURN n", rows_param(people_rows(10))));
  EXPECT_EQ(stats_.batched_lookups, 0u);
  EXPECT_EQ(stats_.nodes_created, 0u);
  session_->discard_staged();

  // No unique declaration on the label: each row alone.
  commit("CREATE (:Plain {email: 'e1'})");
  ASSERT_TRUE(run("UNWIND $rows AS r MERGE (n:Plain {email: r.email}) RETURN n", rows_param(people_rows(3))));
  EXPECT_EQ(stats_.batched_lookups, 0u);
  EXPECT_EQ(nodes("Plain").size(), 3u);
  session_->discard_staged();

  // An integer key is not grouped but still found.
  const std::vector<Row> made = commit("CREATE (a:K {k: 1}), (b:K {k: 2}) RETURN a, b");
  auto found = run("UNWIND [1, 2, 3, 2] AS i MERGE (n:K {k: i}) RETURN n");
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  ASSERT_EQ(found->size(), 4u);
  EXPECT_EQ(stats_.batched_lookups, 0u);
  EXPECT_EQ(stats_.nodes_created, 1u);
  EXPECT_EQ(node_of((*found)[0], "n").id, node_of(made[0], "a").id);
  EXPECT_EQ(node_of((*found)[3], "n").id, node_of(made[0], "b").id);
  session_->discard_staged();

  // An evaluation error ends the statement before any row is merged.
  auto plan = plan::lower::lower_union(
      *parser::parse_text("UNWIND [1, 2, 0] AS d MERGE (n:Person {email: 'e' + toString(10 / d)}) RETURN n"),
      true);
  ASSERT_TRUE(plan.has_value());
  WriteContext ctx;
  EXPECT_FALSE(writer::execute_write(*plan, *session_, {}, ctx, plan::build_exec_context(*plan)).has_value());
  EXPECT_FALSE(session_->has_pending());
}

TEST_F(BatchWriteTest, MergeMatchesNodesOnWhatEarlierRowsWrote) {
  declare("Person", "email", /*unique=*/true);
  open();
  commit("CREATE (:Person {email: 'a', tier: 'basic'})");
  reopen();
  // Row 2 must see the tier row 1 set, else it creates a clashing node.
  auto rows = run("UNWIND $rows AS r MERGE (n:Person {email: r.email, tier: r.tier}) ON MATCH SET n.tier = 'gold'",
                  rows_param({row_of({{"email", str("a")}, {"tier", str("basic")}}),
                              row_of({{"email", str("a")}, {"tier", str("gold")}})}));
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_EQ(stats_.batched_lookups, 1u);
  EXPECT_EQ(stats_.nodes_created, 0u);
  EXPECT_EQ(stats_.properties_set, 2u);
}

TEST_F(BatchWriteTest, RelationshipMergeBetweenBoundEndpoints) {
  declare("U", "id", /*unique=*/true);
  open();
  commit("CREATE (a:U {id: '1'}), (b:U {id: '2'}), (c:U {id: '3'}) CREATE (a)-[:F {w: 1}]->(b)");
  // Written the other way round, the pattern still names (a)->(b).
  auto rows = run("MATCH (a:U {id: '1'}), (b:U {id: '2'}) MERGE (b)<-[f:F]-(a) RETURN f");
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_EQ(stats_.batched_lookups, 1u);
  EXPECT_EQ(stats_.relationships_created, 0u);
  ASSERT_EQ(rows->size(), 1u);
  session_->discard_staged();

  // A repeated pair: the second row matches the edge the first row made, and
  // ON CREATE runs once.
  rows = run(
      "UNWIND [1, 1] AS i MATCH (a:U {id: '1'}), (b:U {id: '3'}) MERGE (a)-[t:T]->(b) "
      "ON CREATE SET a.made = coalesce(a.made, 0) + 1 ON MATCH SET t.seen = true");
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_EQ(stats_.batched_lookups, 1u);
  EXPECT_EQ(stats_.relationships_created, 1u);
  auto t = edges("T");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_TRUE(t[0].properties.contains("seen"));
  for (const StoredNode& n : nodes("U")) {
    if (*n.properties.get("id")->as_str() == "1") {
      EXPECT_EQ(*n.properties.get("made")->as_i64(), 1);
    }
  }
  session_->discard_staged();

  // A pattern node as an endpoint, or a NULL endpoint: row by row.
  ASSERT_TRUE(run("MATCH (a:U {id: '1'}) MERGE (a)-[:K]->(c:New {x: 1})").has_value());
  EXPECT_EQ(stats_.batched_lookups, 0u);
  session_->discard_staged();
  const std::string null_tail =
      "UNWIND ['2', 'none'] AS x MATCH (a:U {id: '1'}) OPTIONAL MATCH (b:U {id: x}) MERGE (a)-[:F]->(b)";
  const std::string message = error_of(null_tail);
  EXPECT_EQ(stats_.batched_lookups, 0u);
  EXPECT_NE(message.find("MERGE tail `b`"), std::string::npos) << message;
}

// Random bulk statements against the same rows run one statement per row.
TEST_F(BatchWriteTest, BulkStatementsAgreeWithOneStatementPerRow) {
  declare("Person", "email", /*unique=*/true);
  declare("U", "id", /*unique=*/true);
  auto setup = [&] {
    SetUp();
    open();
    commit("UNWIND range(0, 19) AS i CREATE (:Person {email: 'e' + toString(i), name: 'old'})");
    commit("UNWIND range(0, 5) AS j CREATE (:U {id: toString(j)})");
    commit("UNWIND [0, 1, 2] AS j MATCH (a:U {id: toString(j)}), (b:U {id: toString(j + 1)}) "
           "CREATE (a)-[:T {n: 0}]->(b)");
    reopen();
  };
  const char* bulk[] = {
      "UNWIND $rows AS r MERGE (n:Person {email: r.email}) ON CREATE SET n.name = r.name, n.c = r.v "
      "ON MATCH SET n.m = coalesce(n.m, 0) + r.v SET n.last = r.v",
      "UNWIND $rows AS r MATCH (n:Person {email: r.email}) SET n.t = coalesce(n.t, 0) + r.v, n.name = r.name",
      "UNWIND $rows AS r MERGE (n:Person {email: r.email}) ON MATCH SET n.m = coalesce(n.m, 0) + r.v RETURN n",
      "UNWIND $rows AS r MATCH (a:U {id: r.a}), (b:U {id: r.b}) MERGE (a)-[e:T]->(b) "
      "ON CREATE SET e.n = r.v ON MATCH SET e.n = e.n + r.v",
  };
  std::mt19937 rng(7);
  ChunkRows setting("8");
  for (int round = 0; round < 12; ++round) {
    const int which = round % 4;
    std::string stmt = bulk[which];
    std::vector<RuntimeValue> rows;
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      rows.push_back(row_of({{"email", str("e" + std::to_string(rng() % 40))},
                             {"name", str("n" + std::to_string(rng() % 5))},
                             {"v", RuntimeValue::integer(static_cast<int64_t>(rng() % 9))},
                             {"a", str(std::to_string(rng() % 6))},
                             {"b", str(std::to_string(rng() % 6))}}));
    }
    SCOPED_TRACE(stmt);
    setup();
    commit(stmt, rows_param(rows));
    const WriteContext together = stats_;
    // The bulk statement took its batched form.
    EXPECT_GT(which < 2 ? together.chunks : together.batched_lookups, 0u);
    const auto bulk_graph = graph({"T"});

    setup();
    std::string single = stmt;
    single.replace(single.find("UNWIND $rows AS r"), std::string("UNWIND $rows AS r").size(), "WITH $row AS r");
    WriteContext summed;
    for (const RuntimeValue& row : rows) {
      commit(single, Params{{"row", row}});
      summed.nodes_created += stats_.nodes_created;
      summed.relationships_created += stats_.relationships_created;
      summed.properties_set += stats_.properties_set;
    }
    EXPECT_EQ(bulk_graph, graph({"T"}));
    EXPECT_EQ(together.nodes_created, summed.nodes_created);
    EXPECT_EQ(together.relationships_created, summed.relationships_created);
    EXPECT_EQ(together.properties_set, summed.properties_set);
  }
}

// The chunked MERGE and SET against the same rows merged one statement at a
// time in one batch: the staged graph, the counters and the first error
// agree, with the stored keys in the memtable or in tables, a session whose
// unique index already knows every key or knows none, keys repeated within
// and across chunks, a label the stored holder lacks, a SET that takes
// another node's unique value, stored and set values of every kind, and
// items that read the node after an earlier item changed it.
TEST_F(BatchWriteTest, ChunkedStatementsStageWhatRowByRowStages) {
  declare("Person", "email", /*unique=*/true);
  declare("Person", "handle", /*unique=*/true);
  declare("Member", "email", /*unique=*/true);
  const char* statements[] = {
      "UNWIND $rows AS r MERGE (n:Person {email: r.email}) ON CREATE SET n.name = r.name",
      "UNWIND $rows AS r MERGE (n:Person {email: r.email})",
      "UNWIND $rows AS r MERGE (n:Person {email: r.email}) ON CREATE SET n.name = r.name, n.c = size(n.name)",
      "UNWIND $rows AS r MERGE (n:Person {email: r.email}) ON MATCH SET n.m = coalesce(n.m, 0) + 1 "
      "SET n.last = r.name",
      "UNWIND $rows AS r MERGE (n:Person:Member {email: r.email}) ON CREATE SET n.name = r.name",
      "UNWIND $rows AS r MATCH (n:Person {email: r.email}) SET n.t = coalesce(n.t, 0) + 1, n.name = r.name",
      // The second node given the same handle breaks its constraint.
      "UNWIND $rows AS r MATCH (n:Person {email: r.email}) SET n.handle = left(r.name, 1)",
      "UNWIND $rows AS r MATCH (n:Person {email: r.email}) SET n.v = r.v, n.name = r.name",
      "UNWIND $rows AS r MATCH (n:Person {email: r.email}) SET n.a = r.name, n.v = r.v, n.b = n.a + '!'",
      "UNWIND $rows AS r MERGE (n:Person {email: r.email}) ON CREATE SET n.name = r.name "
      "SET n.c = n.name + r.name, n.v = r.v",
  };
  // Stored: e0..e5 (e5 also a Member); the rows repeat e1 and the new e7,
  // within a chunk of three and across chunks.
  // Each row's v is of another kind.
  const RuntimeValue kinds[] = {
      RuntimeValue::integer(-3),
      RuntimeValue::float_(-0.0),
      RuntimeValue::null(),
      RuntimeValue::list({RuntimeValue::integer(1), RuntimeValue::float_(2.5), str("x"), RuntimeValue::null()}),
      row_of({{"b", RuntimeValue::list({RuntimeValue::boolean(true)})}, {"a", str("\u00e9\"q")}}),
      str(""),
      RuntimeValue::boolean(false),
  };
  std::vector<RuntimeValue> repeats;
  size_t at = 0;
  for (const char* key : {"e1", "e7", "e1", "e9", "e7", "e3", "e8", "e5", "e7", "e1"}) {
    repeats.push_back(row_of({{"email", str(key)}, {"name", str(std::string("n") + key)},
                              {"v", kinds[at++ % std::size(kinds)]}}));
  }
  std::vector<RuntimeValue> only_members = {row_of({{"email", str("e5")}, {"name", str("x")}}),
                                                  row_of({{"email", str("e6")}, {"name", str("y")}})};
  ChunkRows setting("3");
  for (const bool flushed : {false, true}) {
    for (const bool cold_index : {false, true}) {
      auto setup = [&] {
        SetUp();
        open();
        commit("UNWIND range(0, 4) AS i CREATE (:Person {email: 'e' + toString(i), name: 'old', handle: toString(i)})");
        commit("CREATE (:Person:Member {email: 'e5'})");
        // Stored values of every kind, kept as they are by a SET of others.
        commit("MATCH (n:Person) WHERE n.email IN ['e1', 'e3', 'e5'] SET n.kl = [1, 2.5, 'x', null, [true]], "
               "n.km = {k: {z: -0.0, a: 'é'}}, n.kd = date('2020-02-29'), "
               "n.kt = datetime('2021-03-04T05:06:07Z'), n.kf = 1.0e300, n.ki = -9223372036854775807");
        if (flushed) {
          ASSERT_TRUE(session_->flush(session_->manifest().schema).has_value());
        }
        if (cold_index) reopen();
      };
      for (const char* stmt : statements) {
        for (const std::vector<RuntimeValue>* list : {&repeats, &only_members}) {
          SCOPED_TRACE(testing::Message() << stmt << (flushed ? " flushed" : "") << (cold_index ? " cold" : "")
                                          << (list == &repeats ? "" : " members"));
          setup();
          auto bulk = run(stmt, rows_param(*list));
          const WriteContext together = stats_;
          const std::string bulk_error = bulk ? "" : bulk.error().to_string();
          if (bulk) EXPECT_GT(together.chunks, 0u);
          const auto bulk_graph = graph();

          setup();
          std::string single = stmt;
          single.replace(0, std::string("UNWIND $rows AS r").size(), "WITH $row AS r");
          WriteContext summed;
          std::string single_error;
          for (const RuntimeValue& row : *list) {
            auto one = run(single, Params{{"row", row}});
            if (!one) {
              single_error = one.error().to_string();
              break;
            }
            summed.nodes_created += stats_.nodes_created;
            summed.properties_set += stats_.properties_set;
          }
          EXPECT_EQ(bulk_error, single_error);
          if (!bulk_error.empty()) continue;
          EXPECT_EQ(bulk_graph, graph());
          EXPECT_EQ(together.nodes_created, summed.nodes_created);
          EXPECT_EQ(together.properties_set, summed.properties_set);
        }
      }
    }
  }
}


// A row that breaks another unique key stops the bulk statement where the
// same rows merged one statement at a time in one batch stop: same error,
// and the rows before it staged alike (new keys, a key repeated within the
// batch, stored keys), over stored nodes in the memtable or in tables.
TEST_F(BatchWriteTest, ConflictAtARowStagesWhatRowByRowStagedBeforeIt) {
  declare("Person", "email", /*unique=*/true);
  declare("Person", "handle", /*unique=*/true);
  const char* stmt = "UNWIND $rows AS r MERGE (n:Person {email: r.email}) ON CREATE SET n.handle = r.handle "
                     "ON MATCH SET n.seen = r.handle";
  std::vector<RuntimeValue> rows;
  const std::pair<const char*, const char*> keys[] = {{"e10", "h10"}, {"e1", "h1"},  {"e11", "h11"}, {"e10", "h12"},
                                                      {"e12", "h13"}, {"e3", "h14"}, {"e13", "2"},   {"e14", "h15"}};
  for (const auto& [email, handle] : keys) rows.push_back(row_of({{"email", str(email)}, {"handle", str(handle)}}));
  ChunkRows setting("3");
  for (const bool flushed : {false, true}) {
    SCOPED_TRACE(flushed ? "flushed" : "memtable");
    auto setup = [&] {
      start_over("UNWIND range(0, 4) AS i CREATE (:Person {email: 'e' + toString(i), handle: toString(i)})", flushed);
    };
    setup();
    auto bulk = stage_keeping(stmt, rows_param(rows));
    ASSERT_FALSE(bulk.has_value());
    EXPECT_GT(stats_.chunks, 0u);
    const std::string bulk_error = bulk.error().to_string();
    const auto bulk_graph = graph();

    setup();
    std::string single_error;
    for (const RuntimeValue& row : rows) {
      auto one = stage_keeping("WITH $row AS r MERGE (n:Person {email: r.email}) ON CREATE SET n.handle = r.handle "
                       "ON MATCH SET n.seen = r.handle",
                       Params{{"row", row}});
      if (!one) {
        single_error = one.error().to_string();
        break;
      }
    }
    EXPECT_EQ(bulk_error, single_error);
    EXPECT_NE(bulk_error.find("already held"), std::string::npos) << bulk_error;
    // The general path stages the failing row's new node before its ON
    // CREATE items fail; the bulk form stages nothing of that row. The
    // pipeline discards both batches, so only the rows before it count.
    auto rows_before = graph();
    std::erase(rows_before, std::string("Person:email=Str(\"e13\"),"));
    EXPECT_EQ(bulk_graph, rows_before);
    // Five stored, three created before the conflict.
    EXPECT_EQ(bulk_graph.size(), 8u);
  }
}

// Statements run one at a time in one batch over a label with nothing
// stored (so no lookup fills the unique index's table on the way) find what
// earlier statements staged (a created node, a deleted holder) from the
// table, filled once from everything the writer sees, instead of a session
// lookup that walks the whole staged batch for each statement.
TEST_F(BatchWriteTest, StatementsOfOneBatchFindStagedKeysThroughTheIndex) {
  declare("Person", "email", /*unique=*/true);
  open();
  const char* merge = "MERGE (n:Person {email: $k}) ON CREATE SET n.v = $v ON MATCH SET n.m = true RETURN n.v AS v";
  auto merge_key = [&](const char* key, int64_t v) {
    return run(merge, Params{{"k", str(key)}, {"v", RuntimeValue::integer(v)}});
  };
  ASSERT_TRUE(merge_key("a", 1));
  ASSERT_TRUE(merge_key("b", 2));
  EXPECT_EQ(stats_.batched_lookups, 0u);
  ASSERT_TRUE(run("MATCH (n:Person {email: 'a'}) DELETE n"));
  struct Case {
    const char* key;
    bool created;
    int64_t v;
  };
  const Case cases[] = {{"a", true, -1}, {"b", false, 2}, {"c", true, -1}, {"c", false, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto rows = merge_key(c.key, -1);
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    EXPECT_EQ(stats_.nodes_created, c.created ? 1u : 0u);
    EXPECT_EQ(stats_.batched_lookups, 0u);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(*(*rows)[0].get("v")->as_integer(), c.v);
  }
  auto set = run("MATCH (n:Person {email: 'b'}) SET n.t = 1 RETURN n.v AS v");
  ASSERT_TRUE(set.has_value()) << set.error().to_string();
  ASSERT_EQ(set->size(), 1u);
  EXPECT_EQ(*(*set)[0].get("v")->as_integer(), 2);
  auto none = run("MATCH (n:Person {email: 'gone'}) SET n.t = 1 RETURN n");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(nodes("Person").size(), 3u);
  const std::string clash = error_of("CREATE (:Person {email: 'c'})");
  EXPECT_NE(clash.find("already exists"), std::string::npos) << clash;
}


// With the key's constraint the label's only unique declaration, the keys
// of a chunk's new nodes enter the unique index together at the chunk's
// end. Keys repeat within and across chunks: a later row must find the
// earlier row's node, and afterwards the index must hold every created key,
// as one statement per row leaves it, also when a row fails partway through
// a chunk and what was staged before it stays.
TEST_F(BatchWriteTest, NewKeysOfAChunkEnterTheUniqueIndexAsRowByRowWouldLeaveIt) {
  declare("Person", "email", /*unique=*/true);
  const char* stmt = "UNWIND $rows AS r MERGE (n:Person {email: r.email}) ON CREATE SET n.c = 10 / r.d "
                     "ON MATCH SET n.m = r.d";
  auto rows_of = [](std::initializer_list<std::pair<const char*, int64_t>> keys) {
    std::vector<RuntimeValue> rows;
    for (const auto& [email, d] : keys) rows.push_back(row_of({{"email", str(email)}, {"d", RuntimeValue::integer(d)}}));
    return rows;
  };
  // Chunks of three: new1 and new2 repeat in a later chunk, new6 within one.
  const auto rows = rows_of({{"new1", 1}, {"e1", 2}, {"new2", 3}, {"new1", 4}, {"new3", 5}, {"new4", 6},
                             {"new2", 7}, {"e2", 8}, {"new5", 9}, {"new6", 1}, {"new6", 2}});
  // After a commit (the bulk form needs a batch with no node staged), new7
  // and new8 are staged, then the next row of their chunk fails. One
  // statement per row stages that row's node before its ON CREATE item
  // fails, the bulk form nothing of it: the pipeline would discard both.
  const auto failing = rows_of({{"new7", 1}, {"new8", 1}, {"new9", 0}, {"new10", 1}});
  auto per_row = [&](const std::vector<RuntimeValue>& list) -> ExecResult<void> {
    for (const RuntimeValue& row : list) {
      auto one = stage_keeping("WITH $row AS r MERGE (n:Person {email: r.email}) ON CREATE SET n.c = 10 / r.d "
                       "ON MATCH SET n.m = r.d",
                       Params{{"row", row}});
      if (!one) return std::unexpected(one.error());
    }
    return {};
  };
  ChunkRows setting("3");
  for (const bool flushed : {false, true}) {
    SCOPED_TRACE(flushed ? "flushed" : "memtable");
    auto setup = [&] { start_over("UNWIND range(0, 4) AS i CREATE (:Person {email: 'e' + toString(i)})", flushed); };
    // What the index holds: which keys a CREATE finds taken, and whether
    // the same MERGE again creates anything.
    auto taken = [&] {
      std::string out;
      for (const char* key : {"e1", "new1", "new2", "new6", "new7", "new8", "new10", "zzz"}) {
        auto made = stage_keeping("CREATE (:Person {email: $k})", Params{{"k", str(key)}});
        out += std::string(key) + (made ? "=free " : made.error().to_string().find("already exists") !=
                                                             std::string::npos
                                                         ? "=taken "
                                                         : "=" + made.error().to_string() + " ");
      }
      return out;
    };
    struct Road {
      std::vector<std::string> graph;
      std::string error, index;
      uint64_t again = 0;
    };
    auto finish = [&](std::string error) {
      Road road{graph(), std::move(error), {}};
      auto again = stage_keeping(stmt, rows_param(rows));
      EXPECT_TRUE(again.has_value()) << again.error().to_string();
      road.again = stats_.nodes_created;
      road.index = taken();
      return road;
    };

    setup();
    auto bulk_ok = stage_keeping(stmt, rows_param(rows));
    ASSERT_TRUE(bulk_ok.has_value()) << bulk_ok.error().to_string();
    EXPECT_EQ(stats_.nodes_created, 6u);
    EXPECT_EQ(stats_.overlay_rows, 3u);
    ASSERT_TRUE(session_->commit_batch().has_value());
    auto bulk_fail = stage_keeping(stmt, rows_param(failing));
    ASSERT_FALSE(bulk_fail.has_value());
    EXPECT_EQ(stats_.chunks, 1u);
    const Road bulk = finish(bulk_fail.error().to_string());

    setup();
    ASSERT_TRUE(per_row(rows).has_value());
    ASSERT_TRUE(session_->commit_batch().has_value());
    auto single_fail = per_row(failing);
    ASSERT_FALSE(single_fail.has_value());
    const Road single = finish(single_fail.error().to_string());

    auto single_graph = single.graph;
    std::erase(single_graph, std::string("Person:email=Str(\"new9\"),"));
    EXPECT_EQ(bulk.graph, single_graph);
    // The same error, at its place in each statement's text.
    EXPECT_EQ(bulk.error.substr(0, bulk.error.find(" at [")), single.error.substr(0, single.error.find(" at [")));
    EXPECT_EQ(bulk.again, 0u);
    EXPECT_EQ(single.again, 0u);
    EXPECT_EQ(bulk.index, single.index);
    EXPECT_EQ(bulk.index, "e1=taken new1=taken new2=taken new6=taken new7=taken new8=taken new10=free zzz=free ");
  }
}

// A bulk SET stages the record bytes one statement per row stages: records
// of plain values (rewritten around their untouched bytes) and records
// holding lists, floats and maps (decoded), items that change, add and
// remove (null) properties with values of mixed kinds, one name set twice,
// keys repeated across chunks, a key no node holds and a row lacking a
// value. Over tables the newest version of a node may be a table row, a
// newer row of a later table, or a memtable version over them (changed,
// deleted, or with other labels). A hundred more nodes make the memtable
// read through its dense arrays, and chunks of 3 and of 128 rows read the
// tables' record pages kept and read afresh.
TEST_F(BatchWriteTest, BulkSetStagesTheRecordBytesOfOneStatementPerRow) {
  declare("Person", "email", /*unique=*/true);
  const char* statements[] = {
      "UNWIND $rows AS r MATCH (n:Person {email: r.email}) SET n.name = r.name, n.v = r.v, n.age = null",
      "UNWIND $rows AS r MATCH (n:Person {email: r.email}) SET n.v = r.v, n.a = r.name, n.v = r.name + '!'",
  };
  const RuntimeValue kinds[] = {
      RuntimeValue::integer(-3),
      str("caf\u00e9 \"q\" \\ \t"),
      RuntimeValue::null(),
      RuntimeValue::boolean(true),
      RuntimeValue::float_(2.5),
      RuntimeValue::list({RuntimeValue::integer(1), str("x")}),
      row_of({{"k", str("v")}}),
      str(""),
  };
  std::vector<RuntimeValue> rows;
  size_t at = 0;
  for (const char* key : {"e1", "e3", "e1", "e9", "e2", "e4", "e3", "e0", "e5", "e1", "e2"}) {
    rows.push_back(row_of({{"email", str(key)}, {"name", str(std::string("n") + key)},
                           {"v", kinds[at++ % std::size(kinds)]}}));
  }
  // A row without the value's name sets it to null.
  rows.push_back(row_of({{"email", str("e6")}, {"name", str("n")}}));
  for (int i = 99; i >= 0; --i) {
    const std::string key = "f" + std::to_string(i * 37 % 100);
    rows.push_back(row_of({{"email", str(key)}, {"name", str(key)}, {"v", kinds[at++ % std::size(kinds)]}}));
  }
  // Each node's staged record, by key.
  auto records = [&] {
    std::map<std::string, std::string> out;
    const Snapshot snap = Snapshot::capture_for_write(*session_);
    for (const StoredNode& n : nodes("Person")) {
      const MemtableEntry* e = snap.memtable_get_node(n.id);
      out[*n.properties.get("email")->as_str()] = e && !e->is_tombstone() ? std::string(*e->payload) : "";
    }
    return out;
  };
  // Node tables under the memtable: none, one, two.
  for (const auto& [tables, chunk] : {std::pair{0, "3"}, {0, "128"}, {1, "3"}, {1, "128"}, {2, "3"}, {2, "128"}}) {
    ChunkRows setting(chunk);
    auto flush = [&] { ASSERT_TRUE(session_->flush(session_->manifest().schema).has_value()); };
    auto setup = [&] {
      SetUp();
      open();
      commit("UNWIND range(0, 6) AS i CREATE (:Person {email: 'e' + toString(i), name: 'old', age: i})");
      commit("UNWIND range(0, 99) AS i CREATE (:Person {email: 'f' + toString(i), name: 'old', age: i * 0.5})");
      commit("MATCH (n:Person) WHERE n.email IN ['e2', 'e4'] SET n.kl = [1, 'x'], n.kf = 0.5");
      commit("MATCH (n:Person {email: 'e5'}) SET n.km = {z: 1}");
      if (tables == 0) return;
      flush();
      if (tables == 2) {
        commit("MATCH (n:Person) WHERE n.email IN ['e1', 'e2', 'e6'] SET n.t = 2");
        flush();
      }
      commit("MATCH (n:Person {email: 'e1'}) SET n.name = 'mem'");
      commit("MATCH (n:Person {email: 'e3'}) DETACH DELETE n");
      commit("MATCH (n:Person {email: 'e0'}) REMOVE n:Person");
      commit("MATCH (n:Person {email: 'e6'}) SET n:Extra");
    };
    for (const char* stmt : statements) {
      SCOPED_TRACE(testing::Message() << stmt << " over " << tables << " tables, chunks of " << chunk);
      setup();
      auto bulk = run(stmt, rows_param(rows));
      ASSERT_TRUE(bulk.has_value()) << bulk.error().to_string();
      EXPECT_GT(stats_.chunks, 0u);
      const uint64_t bulk_set = stats_.properties_set;
      const auto bulk_records = records();

      setup();
      std::string single = stmt;
      single.replace(0, std::string("UNWIND $rows AS r").size(), "WITH $row AS r");
      uint64_t summed = 0;
      for (const RuntimeValue& row : rows) {
        ASSERT_TRUE(run(single, Params{{"row", row}}).has_value());
        summed += stats_.properties_set;
      }
      EXPECT_EQ(bulk_records, records());
      EXPECT_EQ(bulk_set, summed);
    }
  }
}

// The nodes a bulk MERGE creates are staged as one statement per row stages
// them: the same record bytes for each node, the same counts and the same
// error. Items read fields of the row (mixed kinds,
// a missing one), compute, read a parameter, set a name twice or run on
// every row; the labels are given out of order. A schema that checks the
// created node (NOT NULL, a composite key, a vector index) must be seen.
TEST_F(BatchWriteTest, CreatedNodesStageTheRecordsOfOneStatementPerRow) {
  struct Case {
    const char* stmt;
    std::function<void()> declare_more;
  };
  auto none = [] {};
  const Case cases[] = {
      {"UNWIND $rows AS r MERGE (n:Person {email: r.email}) ON CREATE SET n.name = r.name, n.v = r.v", none},
      {"UNWIND $rows AS r MERGE (n:Person:Member {email: r.email}) ON CREATE SET n.v = r.v, n.a = toUpper(r.name), "
       "n.v = r.name + $s SET n.t = r.v",
       none},
      {"UNWIND $rows AS r MERGE (n:Person {email: r.email})", none},
      {"UNWIND $rows AS r MERGE (n:Person {email: r.email}) ON CREATE SET n.name = r.name",
       [this] { declare("Person", "name", /*unique=*/false, /*nullable=*/false); }},
      {"UNWIND $rows AS r MERGE (n:Person {email: r.email}) ON CREATE SET n.name = 'same', n.city = r.c",
       [this] { declare_composite("Person", {"city", "name"}); }},
      {"UNWIND $rows AS r MERGE (n:Person {email: r.email}) ON CREATE SET n.emb = r.e",
       [this] { declare_vector("Person", "emb", 2); }},
  };
  const RuntimeValue kinds[] = {
      RuntimeValue::integer(-3), str("caf\u00e9 \"q\""), RuntimeValue::null(), RuntimeValue::float_(2.5),
      RuntimeValue::list({RuntimeValue::integer(1), str("x")}), row_of({{"k", str("v")}}), RuntimeValue::boolean(true),
  };
  // New keys, repeated within a chunk and across chunks, among stored ones.
  std::vector<RuntimeValue> rows;
  size_t at = 0;
  for (const char* key : {"new1", "e1", "new2", "new1", "new3", "new4", "new2", "e2", "new5", "new6", "new6"}) {
    rows.push_back(row_of({{"email", str(key)}, {"name", str(std::string("n") + key)}, {"c", str("c")},
                           {"e", RuntimeValue::list({RuntimeValue::integer(1), RuntimeValue::float_(0.5)})},
                           {"v", kinds[at++ % std::size(kinds)]}}));
  }
  // A row lacking every value but the key.
  rows.push_back(row_of({{"email", str("new7")}}));
  const Params bulk_params{{"rows", RuntimeValue::list(rows)}, {"s", str("!")}};

  struct Staged {
    std::map<std::string, std::string> records;  // each node's staged record, by key
    std::string error;
    uint64_t created = 0, set = 0;
  };
  auto staged = [&](std::string error, uint64_t created, uint64_t set) {
    Staged out{{}, std::move(error), created, set};
    const Snapshot snap = Snapshot::capture_for_write(*session_);
    for (const StoredNode& n : nodes("Person")) {
      const MemtableEntry* e = snap.memtable_get_node(n.id);
      out.records[*n.properties.get("email")->as_str()] = e && !e->is_tombstone() ? std::string(*e->payload) : "";
    }
    return out;
  };
  ChunkRows setting("3");
  for (const Case& c : cases) {
    for (const bool flushed : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.stmt << (flushed ? " flushed" : ""));
      auto setup = [&] {
        schema_ = Schema{};
        vectors_.clear();
        declare("Person", "email", /*unique=*/true);
        c.declare_more();
        start_over("UNWIND range(0, 4) AS i CREATE (:Person {email: 'e' + toString(i), name: 'old', c: 'o'})",
                   flushed);
      };
      setup();
      auto bulk = stage_keeping(c.stmt, bulk_params);
      const Staged together = staged(bulk ? "" : bulk.error().to_string(), stats_.nodes_created, stats_.properties_set);
      if (bulk) {
        EXPECT_GT(stats_.chunks, 0u);
      }

      setup();
      std::string single = c.stmt;
      single.replace(0, std::string("UNWIND $rows AS r").size(), "WITH $row AS r");
      std::string error;
      uint64_t created = 0, set = 0;
      for (const RuntimeValue& row : rows) {
        auto one = stage_keeping(single, Params{{"row", row}, {"s", str("!")}});
        if (!one) {
          error = one.error().to_string();
          break;
        }
        created += stats_.nodes_created;
        set += stats_.properties_set;
      }
      const Staged apart = staged(error, created, set);
      EXPECT_EQ(together.error.substr(0, together.error.find(" at [")), apart.error.substr(0, apart.error.find(" at [")));
      if (!together.error.empty()) continue;
      EXPECT_EQ(together.records, apart.records);
      EXPECT_EQ(together.created, apart.created);
      EXPECT_EQ(together.set, apart.set);
    }
  }
}

// Nodes a bulk MERGE writes straight from their elements stage the same
// records whether their ids come in blocks and their records from a layout,
// or each by itself as VELKDB_PLAIN_MERGE_SIMPLE=1 keeps it.
TEST_F(BatchWriteTest, PlainCreatedNodesStageTheRecordsOfTheSimpleRoad) {
  const RuntimeValue kinds[] = {str("caf\u00e9 \"q\""), RuntimeValue::integer(-3), RuntimeValue::null(),
                                RuntimeValue::float_(2.5), RuntimeValue::list({RuntimeValue::integer(1), str("x")}),
                                RuntimeValue::boolean(false)};
  std::vector<RuntimeValue> rows;
  for (int i = 0; i < 40; ++i) {
    rows.push_back(row_of({{"email", str("k" + std::to_string(i % 31))}, {"v", kinds[i % std::size(kinds)]}}));
  }
  rows.push_back(row_of({{"email", str("e1")}}));
  const Params params{{"rows", RuntimeValue::list(rows)}};
  ChunkRows setting("8");
  for (const bool flushed : {false, true}) {
    std::map<std::string, std::string> staged[2];
    std::set<NodeId> ids[2];
    for (const bool simple : {false, true}) {
      SCOPED_TRACE(testing::Message() << (flushed ? "flushed" : "memtable") << (simple ? " simple" : ""));
      if (simple) ::setenv(writer::kPlainMergeSimpleVar, "1", 1);
      schema_ = Schema{};
      declare("Person", "email", /*unique=*/true);
      start_over("UNWIND range(0, 4) AS i CREATE (:Person {email: 'e' + toString(i)})", flushed);
      auto out = stage_keeping("UNWIND $rows AS r MERGE (n:Person {email: r.email}) ON CREATE SET n.v = r.v", params);
      ::unsetenv(writer::kPlainMergeSimpleVar);
      ASSERT_TRUE(out.has_value()) << out.error().to_string();
      EXPECT_EQ(stats_.nodes_created, 31u);
      const Snapshot snap = Snapshot::capture_for_write(*session_);
      for (const StoredNode& n : nodes("Person")) {
        const MemtableEntry* e = snap.memtable_get_node(n.id);
        const std::string& email = *n.properties.get("email")->as_str();
        if (!e || e->is_tombstone() || email[0] != 'k') continue;
        staged[simple][email] = std::string(*e->payload);
        EXPECT_TRUE(ids[simple].insert(n.id).second);
      }
    }
    EXPECT_EQ(staged[0].size(), 31u);
    EXPECT_EQ(staged[0], staged[1]);
  }
}

}  // namespace
}  // namespace velk::writer_test
