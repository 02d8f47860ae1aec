#include <gtest/gtest.h>

#include "query/exec/show.h"
#include "test_values.h"

namespace velk::exec {
namespace {

using namespace velk::exec::testing;

std::vector<std::string> names(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(*r.get("name")->as_string() + ":" + *r.get("type")->as_string());
  return out;
}

Manifest person_manifest() {
  Manifest m;
  LabelDef person{"Person", {}};
  PropertyDef email;
  email.name = "email";
  email.unique = true;
  email.indexed = true;
  person.properties.push_back(email);
  m.schema.labels.emplace("Person", person);
  return m;
}

TEST(ShowSchema, IndexesAndConstraints) {
  Manifest m = person_manifest();
  auto idx = schema::show_indexes(m);
  ASSERT_EQ(idx.size(), 1u);
  EXPECT_EQ(dbg(RuntimeValue::map(idx[0])),
            "Map({\"entityType\": String(\"NODE\"), \"labelsOrTypes\": List([String(\"Person\")]), \"name\": "
            "String(\"index_Person_email\"), \"properties\": List([String(\"email\")]), \"type\": String(\"RANGE\")})");
  EXPECT_EQ(names(schema::show_constraints(m)), (std::vector<std::string>{"uniq_Person_email:UNIQUENESS"}));

  m.schema.constraints.push_back(Constraint{"c1", "Person", {"email"}});
  EXPECT_EQ(names(schema::show_constraints(m)), (std::vector<std::string>{"c1:UNIQUENESS"}));
  m.schema.constraints[0].properties = {"email", "name"};
  EXPECT_EQ(names(schema::show_constraints(m)),
            (std::vector<std::string>{"c1:UNIQUENESS", "uniq_Person_email:UNIQUENESS"}));

  Manifest d;
  d.schema.indexes.push_back(IndexDef{"idx_Person_a_b", "Person", {"a", "b"}});
  VectorIndexDescriptor v;
  v.name = "v";
  v.label = "Doc";
  v.property = "embedding";
  d.vector_indexes.push_back(v);
  d.text_indexes.push_back(TextIndexDescriptor{"t", "Doc", {"title", "body"}});
  d.schema.indexes.push_back(IndexDef{"Zeta", "A", {"p"}});
  d.schema.indexes.push_back(IndexDef{"alpha", "A", {"p"}});
  EXPECT_EQ(names(schema::show_indexes(d)),
            (std::vector<std::string>{"Zeta:RANGE", "alpha:RANGE", "idx_Person_a_b:RANGE", "t:FULLTEXT", "v:VECTOR"}));

  EXPECT_TRUE(schema::show_indexes(Manifest{}).empty());
  EXPECT_TRUE(schema::show_constraints(Manifest{}).empty());
  EXPECT_EQ(schema::show_columns(),
            (std::vector<std::string>{"name", "type", "entityType", "labelsOrTypes", "properties"}));
}

}  // namespace
}  // namespace velk::exec
