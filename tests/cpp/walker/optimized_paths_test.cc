// Whole nodes returned after the optimiser has narrowed the properties its
// scans read: path endpoints and nodes bound before an expansion.

#include "walker_fixture.h"

namespace velk::walker_test {
namespace {

using Lines = std::vector<std::string>;

// A node as "name:age" ("name:-" when age was not carried); a path as its
// nodes joined by "-".
std::string whole(const RuntimeValue& v) {
  if (v.is_null()) return "null";
  if (const auto* n = v.as_node()) {
    const auto* name = n->properties.get("name");
    const auto* age = n->properties.get("age");
    return (name ? *name->as_string() : "?") + ":" + (age ? std::to_string(*age->as_integer()) : "-");
  }
  if (const auto* p = v.as_path()) {
    std::string s;
    for (size_t i = 0; i < p->size(); i += 2) s += (i ? "-" : "") + whole((*p)[i]);
    return s;
  }
  return v.debug();
}

Lines column(const ExecResult<std::vector<Row>>& rows, const std::string& name) {
  if (!rows) return {"error: " + message(rows.error())};
  Lines out;
  for (const Row& r : *rows) {
    const RuntimeValue* v = r.get(name);
    out.push_back(v ? whole(*v) : "unbound");
  }
  return out;
}

TEST(OptimizedPaths, NodesKeepEveryPropertyWhereTheyAreReturnedWhole) {
  Graph g;
  std::map<std::string, NodeId> ids;
  int64_t age = 10;
  for (const char* n : {"a", "b", "c", "d"}) {
    ids[n] = g.node("N", PropertyMap{{"name", Value::str(n)}, {"age", Value::i64(age++)}});
  }
  // a -> b -> c -> d
  g.edge("T", ids["a"], ids["b"]);
  g.edge("T", ids["b"], ids["c"]);
  g.edge("T", ids["c"], ids["d"]);
  g.commit();

  const std::string ends = "MATCH (a:N {name: 'a'}), (d:N {name: 'd'}) ";
  struct Case {
    std::string query;
    Lines expected;
    std::string column = "p";
  };
  for (const Case& c : std::vector<Case>{
           // One target: the bidirectional search puts the bound end node in the path.
           {ends + "MATCH p = shortestPath((a)-[:T*..5]->(d)) RETURN p", {"a:10-b:11-c:12-d:13"}},
           {ends + "MATCH p = allShortestPaths((a)-[:T*..5]->(d)) RETURN p", {"a:10-b:11-c:12-d:13"}},
           {ends + "OPTIONAL MATCH p = shortestPath((a)-[:T*..5]->(d)) RETURN p", {"a:10-b:11-c:12-d:13"}},
           {"MATCH (a:N {name: 'a'}), (d:N) WHERE d.name IN ['c', 'd'] "
            "MATCH p = shortestPath((a)-[:T*..5]->(d)) RETURN p",
            {"a:10-b:11-c:12", "a:10-b:11-c:12-d:13"}},
           // A variable-length path to a bound node ends in the row's binding.
           {ends + "MATCH p = (a)-[:T*1..5]->(d) RETURN p", {"a:10-b:11-c:12-d:13"}},
           {ends + "OPTIONAL MATCH p = (a)-[:T*1..5]->(d) RETURN p", {"a:10-b:11-c:12-d:13"}},
           {"MATCH (c:N {name: 'c'}), (d:N {name: 'd'}) MATCH p = (c)-[:T]->(d) RETURN p", {"c:12-d:13"}},
           {"MATCH (n:N) WHERE n.name = 'b' MATCH (n)-[:T]->(m) RETURN n", {"b:11"}, "n"},
           // A range that can start at 0 binds the far end to the source
           // itself, which must carry what the far end is read for.
           {"MATCH (s:N {name: 'c'})-[:T*0..1]->(x) RETURN x.age AS x", {"Integer(12)", "Integer(13)"}, "x"},
           {"MATCH (s:N {name: 'c'})-[:T*0..1]->(y)-[:T*0..1]->(x) RETURN x", {"c:12", "d:13", "d:13"}, "x"},
       }) {
    EXPECT_EQ(column(run_optimized(g, c.query), c.column), c.expected) << c.query;
  }
}

}  // namespace
}  // namespace velk::walker_test
