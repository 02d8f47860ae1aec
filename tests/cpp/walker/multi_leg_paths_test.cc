// Named paths whose legs mix fixed and variable lengths: the path covers every
// leg, both with the plain lowering and after the optimiser.

#include "walker_fixture.h"

namespace velk::walker_test {
namespace {

using Lines = std::vector<std::string>;

// a -T-> b -T-> c -T-> d, and a -U-> c so a path's relationships can be told
// apart by type.
struct Chain : Graph {
  Chain() {
    std::map<std::string, NodeId> ids;
    for (const char* n : {"a", "b", "c", "d"}) ids[n] = node("N", named(n));
    edge("T", ids["a"], ids["b"]);
    edge("T", ids["b"], ids["c"]);
    edge("T", ids["c"], ids["d"]);
    edge("U", ids["a"], ids["c"]);
    commit();
  }
};

Lines sorted(Lines l) {
  std::sort(l.begin(), l.end());
  return l;
}

TEST(MultiLegPaths, PathCoversEveryLeg) {
  Chain g;
  struct Case {
    std::string query;
    Lines expected;
  };
  for (const Case& c : std::vector<Case>{
           // Fixed leg first, then a variable one.
           {"MATCH p = (a:N {name: 'a'})-[:T]->(b)-[:T*1..2]->(c) RETURN p",
            {"p=<(a),[T],(b),[T],(c)>", "p=<(a),[T],(b),[T],(c),[T],(d)>"}},
           // Variable leg first, then a fixed one.
           {"MATCH p = (a:N {name: 'a'})-[:T*1..2]->(b)-[:T]->(c) RETURN p",
            {"p=<(a),[T],(b),[T],(c)>", "p=<(a),[T],(b),[T],(c),[T],(d)>"}},
           // Two variable legs.
           {"MATCH p = (a:N {name: 'a'})-[:T*1..2]->()-[:T*1..2]->(c) RETURN p",
            {"p=<(a),[T],(b),[T],(c)>", "p=<(a),[T],(b),[T],(c),[T],(d)>", "p=<(a),[T],(b),[T],(c),[T],(d)>"}},
           // A zero-hop leg adds nothing to the path.
           {"MATCH p = (a:N {name: 'a'})-[:T*0..1]->(b)-[:U]->(c) RETURN p", {"p=<(a),[U],(c)>"}},
           {"MATCH p = (a:N {name: 'a'})-[:U]->(b)-[:T*0..1]->(c) RETURN p",
            {"p=<(a),[U],(c)>", "p=<(a),[U],(c),[T],(d)>"}},
           // Three legs, the variable one in the middle, and unnamed elements.
           // The only way back from d is the relationship the middle leg
           // already bound.
           {"MATCH p = (:N {name: 'a'})-[:U]->()-[*1..1]->()<-[:T]-(x) RETURN p", {}},
           // The path functions see the whole path.
           {"MATCH p = (a:N {name: 'a'})-[:T]->(b)-[:T*2..2]->(c) "
            "RETURN length(p) AS n, nodes(p) AS ns, relationships(p) AS rs",
            {"n=Integer(3), ns=[(a),(b),(c),(d)], rs=[[T],[T],[T]]"}},
           {"MATCH p = (a:N {name: 'a'})-[:T*1..2]->(b)-[:T]->(c) WHERE length(p) = 3 RETURN p",
            {"p=<(a),[T],(b),[T],(c),[T],(d)>"}},
       }) {
    EXPECT_EQ(sorted(lines(run(g, c.query))), sorted(c.expected)) << c.query;
    EXPECT_EQ(sorted(lines(run_optimized(g, c.query))), sorted(c.expected)) << "optimised: " << c.query;
  }
}

TEST(MultiLegPaths, OptionalPathIsNullWhenAnyLegFails) {
  Chain g;
  struct Case {
    std::string query;
    Lines expected;
  };
  for (const Case& c : std::vector<Case>{
           // The variable leg finds nothing past d.
           {"MATCH (x:N {name: 'c'}) OPTIONAL MATCH p = (x)-[:T]->(y)-[:T*1..2]->(z) RETURN p", {"p=Null"}},
           // The first leg finds nothing, so the next starts from a NULL node.
           {"MATCH (x:N {name: 'd'}) OPTIONAL MATCH p = (x)-[:T*1..2]->(y)-[:T]->(z) RETURN p", {"p=Null"}},
           {"MATCH (x:N {name: 'a'}) OPTIONAL MATCH p = (x)-[:T]->(y)-[:T*1..2]->(z) RETURN p",
            {"p=<(a),[T],(b),[T],(c)>", "p=<(a),[T],(b),[T],(c),[T],(d)>"}},
           // Fixed legs only.
           {"MATCH (x:N {name: 'c'}) OPTIONAL MATCH p = (x)-[:T]->(y)-[:T]->(z) RETURN p", {"p=Null"}},
           {"MATCH (x:N {name: 'd'}) OPTIONAL MATCH p = (x)-[:T]->(y) RETURN p", {"p=Null"}},
       }) {
    EXPECT_EQ(sorted(lines(run(g, c.query))), sorted(c.expected)) << c.query;
    EXPECT_EQ(sorted(lines(run_optimized(g, c.query))), sorted(c.expected)) << "optimised: " << c.query;
  }
}

}  // namespace
}  // namespace velk::walker_test
