#include "storage/manifest/schema_json.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace velk {
namespace {

using manifest_test::error_message;
using manifest_test::error_text;

Result<Schema, json::JsonError> read_schema(std::string_view text) {
  return manifest_test::read_doc(text, [](json::Reader& r) { return schema_json::from_json(r); });
}

std::string write_schema(const Schema& s) {
  std::string out;
  schema_json::to_json(out, s);
  return out;
}

TEST(SchemaJson, NewNamespaceAndExample) {
  EXPECT_EQ(write_schema(Schema{}), R"({"version":0,"labels":{},"edge_types":{},"constraints":[],"indexes":[]})");

  Schema s;
  s.labels["Person"] = LabelDef{"Person", {PropertyDef{"email", DataTypeKind::Utf8, true, false, true}}};
  s.constraints.push_back(Constraint{"uniq_Person_email", "Person", {"email"}, ConstraintKind::Unique});
  const std::string text = write_schema(s);
  EXPECT_EQ(text,
            R"({"version":0,"labels":{"Person":{"name":"Person","properties":[{"name":"email","data_type":"Utf8","nullable":true,"unique":false,"indexed":true}]}},"edge_types":{},"constraints":[{"name":"uniq_Person_email","label":"Person","properties":["email"],"kind":"Unique"}],"indexes":[]})");
  auto back = read_schema(text);
  ASSERT_TRUE(back) << error_text(back);
  EXPECT_EQ(*back, s);
}

TEST(SchemaJson, RoundTripKeepsMapKeysOrderAndVectors) {
  Schema s;
  s.version = 9;
  s.labels["b"] = LabelDef{"b", {}};
  s.labels["a"] = LabelDef{"Human", {PropertyDef{"v", DataType::float_vector(384), false, false, false},
                                     PropertyDef{"q", DataType::int8_vector(8), true, true, true}}};
  s.edge_types["KNOWS"] = EdgeTypeDef{"KNOWS", "a", "b", {PropertyDef{"w", DataTypeKind::Json}}};
  s.indexes.push_back(IndexDef{"idx_a_v", "a", {"v", "q"}});
  const std::string text = write_schema(s);
  EXPECT_LT(text.find(R"("a":{"name":"Human")"), text.find(R"("b":{"name":"b")"));
  EXPECT_NE(text.find(R"({"FloatVector":{"dim":384}})"), std::string::npos);
  auto back = read_schema(text);
  ASSERT_TRUE(back) << error_text(back);
  EXPECT_EQ(*back, s);
  EXPECT_EQ(write_schema(*back), text);
}

TEST(SchemaJson, DefaultsAndAcceptedForms) {
  auto s = read_schema(R"({"version":0,"labels":{"P":{"name":"P","properties":[{"name":"x","data_type":"Bool"}]}},)"
                       R"("edge_types":{"E":{"name":"E","src_label":"P","dst_label":"P"}}})");
  ASSERT_TRUE(s) << error_text(s);
  EXPECT_TRUE(s->constraints.empty());
  EXPECT_TRUE(s->indexes.empty());
  const PropertyDef& p = s->labels.at("P").properties.at(0);
  EXPECT_FALSE(p.nullable || p.unique || p.indexed);
  EXPECT_TRUE(s->edge_types.at("E").properties.empty());

  // Array forms, {"X":null} forms, one-element dimension arrays, and a
  // repeated map key keeping the later value.
  auto a = read_schema(
      R"([3,{"L":{"name":"one","properties":[]},"L":["two",[["v",{"FloatVector":[8]},true],["j",{"Json":null}]]]},{},)"
      R"([["uniq_Person_email","Person",["email"],{"Unique":null}]]])");
  ASSERT_TRUE(a) << error_text(a);
  EXPECT_EQ(a->version, 3u);
  const LabelDef& l = a->labels.at("L");
  EXPECT_EQ(l.name, "two");
  EXPECT_EQ(l.properties.at(0).data_type, DataType::float_vector(8));
  EXPECT_TRUE(l.properties.at(0).nullable);
  EXPECT_EQ(l.properties.at(1).data_type, DataType(DataTypeKind::Json));
  EXPECT_EQ(a->constraints.at(0).name, "uniq_Person_email");
  auto dim_obj = read_schema(R"({"version":0,"labels":{"L":{"name":"L","properties":[{"name":"v","data_type":{"Int8Vector":{"dim":64,"note":1}}}]}},"edge_types":{}})");
  ASSERT_TRUE(dim_obj) << error_text(dim_obj);
  EXPECT_EQ(dim_obj->labels.at("L").properties.at(0).data_type, DataType::int8_vector(64));
}

TEST(SchemaJson, Refusals) {
  const std::string prefix = R"({"version":0,"labels":{"L":{"name":"L","properties":[{"name":"v","data_type":)";
  const std::string suffix = R"(}]}},"edge_types":{}})";
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {R"({"version":0,"labels":{}})", "missing field `edge_types`"},
      {R"({"labels":{},"edge_types":{}})", "missing field `version`"},
      {R"({"version":0,"labels":{"L":{"name":"L"}},"edge_types":{}})", "missing field `properties`"},
      {R"({"version":0,"version":0,"labels":{},"edge_types":{}})", "duplicate field `version`"},
      {prefix + R"("utf8")" + suffix,
       "unknown variant `utf8`, expected one of `Bool`, `Int32`, `Int64`, `Float32`, `Float64`, `Utf8`, "
       "`LargeUtf8`, `Binary`, `Date32`, `TimestampMicrosUtc`, `FloatVector`, `Int8Vector`, `Json`"},
      {prefix + R"("FloatVector")" + suffix, "invalid type: unit variant, expected struct variant"},
      {prefix + R"({"Int8Vector":{}})" + suffix, "missing field `dim`"},
      {prefix + R"({"Int8Vector":{"dim":4294967296}})" + suffix,
       "invalid value: integer `4294967296`, expected u32"},
      {prefix + R"({"FloatVector":[]})" + suffix,
       "invalid length 0, expected struct variant DataType::FloatVector with 1 element"},
      {prefix + R"({"Bool":true})" + suffix, "invalid type: boolean `true`, expected unit"},
      {prefix + R"(5)" + suffix, "expected value"},
      {prefix + R"({"Bool":null,"Int32":null})" + suffix, "expected value"},
      {prefix + R"("Bool","nullable":null)" + suffix, "invalid type: null, expected a boolean"},
      {R"({"version":0,"labels":{},"edge_types":{},"constraints":[{"name":"c","label":"L","properties":[],"kind":"unique"}]})",
       "unknown variant `unique`, expected `Unique`"},
      {R"({"version":0,"labels":{},"edge_types":{},"constraints":[["uniq_Person_email","Person",["email"]]]})",
       "invalid length 3, expected struct Constraint with 4 elements"},
      {R"({"version":0,"labels":{},"edge_types":{},"indexes":[["i","L",[],1]]})", "trailing characters"},
      {R"({"version":0,"labels":[],"edge_types":{}})", "invalid type: sequence, expected a map"},
      {R"({"version":0,"labels":{"L":5},"edge_types":{}})", "invalid type: integer `5`, expected struct LabelDef"},
  };
  for (const Case& c : cases) {
    auto s = read_schema(c.text);
    EXPECT_EQ(error_message(s), c.message) << c.text;
  }
}

TEST(SchemaJson, PropertyNameRuleFailsTheWholeRead) {
  const std::pair<const char*, const char*> cases[] = {
      {"prop_a", "schema error: property name 'prop_a' uses the reserved 'prop_' prefix"},
      {"__x", "schema error: property name '__x' uses the reserved '__' prefix"},
      {"lsn", "schema error: property name 'lsn' collides with an engine-managed column"},
      {"", "schema error: property name must be non-empty"},
  };
  for (const auto& [name, message] : cases) {
    const std::string text = std::string(R"({"version":0,"labels":{"P":{"name":"P","properties":[{"name":")") +
                             name + R"(","data_type":"Utf8"}]}},"edge_types":{}})";
    auto s = read_schema(text);
    ASSERT_FALSE(s) << name;
    EXPECT_EQ(s.error().message, message);
    EXPECT_EQ(s.error().line, 1u);
    // Placed after the property list's closing bracket.
    EXPECT_EQ(s.error().column, text.find("}]}") + 2) << name;
  }
  // Edge type properties follow the same rule.
  auto e = read_schema(
      R"({"version":0,"labels":{},"edge_types":{"E":{"name":"E","src_label":"a","dst_label":"b","properties":[{"name":"node_id","data_type":"Utf8"}]}}})");
  EXPECT_EQ(error_message(e), "schema error: property name 'node_id' collides with an engine-managed column");
  auto one = read_schema(R"({"version":0,"labels":{"P":{"name":"P","properties":[{"name":"_","data_type":"Utf8"}]}},"edge_types":{}})");
  EXPECT_TRUE(one) << error_text(one);
}

}  // namespace
}  // namespace velk
