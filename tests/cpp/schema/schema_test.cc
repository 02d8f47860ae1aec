#include "core/schema.h"

#include <gtest/gtest.h>

namespace velk {
namespace {

using Names = std::vector<std::string>;

TEST(PropertyName, Rule) {
  struct Case {
    const char* name;
    const char* error;  // null when accepted
  };
  const Case cases[] = {
      {"", "property name must be non-empty"},
      {"_", nullptr},
      {"a", nullptr},
      {"x", nullptr},
      {"__", "property name '__' uses the reserved '__' prefix"},
      {"__x", "property name '__x' uses the reserved '__' prefix"},
      {"__labels", "property name '__labels' uses the reserved '__' prefix"},
      {"prop_", "property name 'prop_' uses the reserved 'prop_' prefix"},
      {"prop_a", "property name 'prop_a' uses the reserved 'prop_' prefix"},
      {"prop", nullptr},
      {"Prop_x", nullptr},
      {"propx", nullptr},
      {"lsn", "property name 'lsn' collides with an engine-managed column"},
      {"tombstone", "property name 'tombstone' collides with an engine-managed column"},
      {"node_id", "property name 'node_id' collides with an engine-managed column"},
      {"LSN", nullptr},
      {"node_ids", nullptr},
      {"nodeid", nullptr},
      {"_lsn", nullptr},
      {"_x", nullptr},
  };
  for (const Case& c : cases) {
    auto r = validate_property_name(c.name);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().kind(), CoreError::Kind::Schema);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  EXPECT_EQ(validate_property_name("").error().to_string(), "schema error: property name must be non-empty");
}

TEST(PropertyDef, FromReprValidatesTheNameOnly) {
  PropertyDefRepr repr{"__x", DataType::float_vector(4), true, true, false};
  auto bad = PropertyDef::from_repr(repr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "property name '__x' uses the reserved '__' prefix");
  repr.name = "email";
  EXPECT_EQ(PropertyDef::from_repr(repr).value(), repr);
}

TEST(Schema, DefaultNames) {
  EXPECT_EQ(Schema::join_property_names(Names{}), "");
  EXPECT_EQ(Schema::join_property_names(Names{"a"}), "a");
  EXPECT_EQ(Schema::join_property_names(Names{"a", "", "b"}), "a__b");
  EXPECT_EQ(Schema::unique_constraint_name("Person", Names{"email"}), "uniq_Person_email");
  EXPECT_EQ(Schema::unique_constraint_name("Person", Names{"first", "last"}), "uniq_Person_first_last");
  EXPECT_EQ(Schema::unique_constraint_name("Person", Names{}), "uniq_Person_");
  EXPECT_EQ(Schema::index_name("Movie", Names{"year"}), "idx_Movie_year");
  EXPECT_EQ(Schema::index_name("Movie", Names{"year", "title"}), "idx_Movie_year_title");
}

TEST(Constraint, MatchesComparesLabelAndPropertySet) {
  Constraint ba{"c", "Person", {"b", "a"}, ConstraintKind::Unique};
  Constraint a{"c", "Person", {"a"}, ConstraintKind::Unique};
  Constraint none{"c", "Person", {}, ConstraintKind::Unique};
  struct Case {
    const Constraint* c;
    const char* label;
    Names props;
    bool expected;
  };
  const Case cases[] = {
      {&ba, "Person", {"a", "b"}, true},
      {&ba, "Person", {"b", "a"}, true},
      {&ba, "person", {"a", "b"}, false},
      {&ba, "Person", {"a"}, false},
      {&ba, "Person", {"a", "b", "c"}, false},
      {&a, "Person", {"a", "a"}, false},
      {&a, "Person", {"a"}, true},
      {&none, "Person", {}, true},
      {&none, "Movie", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.c->matches(c.label, c.props), c.expected) << c.label << " " << c.props.size();
    EXPECT_EQ(c.c->covers(c.label, c.props), c.expected);
  }
  IndexDef idx{"idx_Movie_year_title", "Movie", {"year", "title"}};
  EXPECT_TRUE(idx.covers("Movie", Names{"title", "year"}));
  EXPECT_FALSE(idx.covers("Movie", Names{"year"}));
}

Schema sample_schema() {
  Schema s;
  s.labels["Person"] = LabelDef{"Person", {{"email", DataTypeKind::Utf8, true, false, true},
                                           {"embedding", DataType::float_vector(384), true, false, false}}};
  s.edge_types["KNOWS"] = EdgeTypeDef{"KNOWS", "Person", "Person", {{"since", DataTypeKind::Date32, true, false, false}}};
  s.constraints = {{"uniq_Person_email", "Person", {"email"}, ConstraintKind::Unique},
                   {"dup", "Person", {"a"}, ConstraintKind::Unique},
                   {"dup", "Movie", {"b"}, ConstraintKind::Unique}};
  s.indexes = {{"idx_Person_email", "Person", {"email"}}};
  return s;
}

TEST(Schema, LookupsAreExact) {
  Schema s = sample_schema();
  ASSERT_NE(s.label("Person"), nullptr);
  EXPECT_EQ(s.label("Person")->properties.size(), 2u);
  EXPECT_EQ(s.label("person"), nullptr);
  EXPECT_EQ(s.label("Person "), nullptr);

  const Constraint* dup = s.find_constraint("dup");
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup->label, "Person");  // the first of two with that name
  EXPECT_EQ(s.find_constraint("DUP"), nullptr);
  EXPECT_EQ(Schema::find_constraint(s.constraints, "uniq_Person_email"), &s.constraints[0]);
}

TEST(Schema, CopiesAreDeepAndEqualityComparesEveryField) {
  const Schema original = sample_schema();
  Schema copy = original;
  EXPECT_EQ(copy, original);

  auto differs = [&](auto mutate) {
    Schema s = original;
    mutate(s);
    return s != original;
  };
  EXPECT_TRUE(differs([](Schema& s) { s.version = 1; }));
  EXPECT_TRUE(differs([](Schema& s) { s.labels["Person"].properties[1].data_type = DataType::float_vector(383); }));
  EXPECT_TRUE(differs([](Schema& s) { s.labels["Person"].properties[1].data_type = DataType::int8_vector(384); }));
  EXPECT_TRUE(differs([](Schema& s) { s.labels["Person"].properties[0].indexed = false; }));
  EXPECT_TRUE(differs([](Schema& s) { s.labels["Person"].name = "Human"; }));
  EXPECT_TRUE(differs([](Schema& s) { s.edge_types["KNOWS"].dst_label = "Movie"; }));
  EXPECT_TRUE(differs([](Schema& s) { std::swap(s.constraints[1], s.constraints[2]); }));
  EXPECT_TRUE(differs([](Schema& s) { s.indexes[0].properties.push_back("x"); }));
  EXPECT_TRUE(differs([](Schema& s) { s.labels["Movie"]; }));
  // Changing the copy leaves the original alone.
  copy.label("Person")->properties[0].name = "mail";
  EXPECT_EQ(original.label("Person")->properties[0].name, "email");
}

TEST(DataType, NamesInDeclarationOrder) {
  const auto& names = DataType::variant_names();
  const std::array<const char*, 13> expected = {"Bool",   "Int32",  "Int64",
                                                "Float32", "Float64", "Utf8",
                                                "LargeUtf8", "Binary", "Date32",
                                                "TimestampMicrosUtc", "FloatVector", "Int8Vector",
                                                "Json"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(names[i], expected[i]);
    auto kind = DataType::kind_from_name(expected[i]);
    ASSERT_TRUE(kind.has_value());
    EXPECT_EQ(static_cast<std::size_t>(*kind), i);
    EXPECT_EQ(DataType(*kind).name(), expected[i]);
  }
  EXPECT_EQ(DataType::kind_from_name("utf8"), std::nullopt);
  EXPECT_EQ(DataType::float_vector(8).dim(), 8u);
  EXPECT_TRUE(DataType::int8_vector(8).is_vector());
  EXPECT_FALSE(DataType(DataTypeKind::Json).is_vector());
  EXPECT_EQ(DataType(DataTypeKind::Json).dim(), 0u);
  EXPECT_EQ(constraint_kind_name(ConstraintKind::Unique), "Unique");
  EXPECT_EQ(constraint_kind_from_name("Unique"), ConstraintKind::Unique);
  EXPECT_EQ(constraint_kind_from_name("unique"), std::nullopt);
}

}  // namespace
}  // namespace velk
