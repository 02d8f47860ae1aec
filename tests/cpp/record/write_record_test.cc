#include "storage/record/write_record.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/float_text.h"
#include "storage/record/node_record_layout.h"

namespace velk {
namespace {

std::string node_json(const NodeWriteRecord& rec) {
  auto bytes = rec.to_json();
  EXPECT_TRUE(bytes.has_value()) << bytes.error().to_string();
  return bytes ? bytes->to_string() : std::string();
}

std::string edge_json(const PropertyMap& props, uint64_t version) {
  auto bytes = encode_edge_write_record(props, version);
  EXPECT_TRUE(bytes.has_value()) << bytes.error().to_string();
  return bytes ? bytes->to_string() : std::string();
}

TEST(WriteRecord, WritesCompactDocuments) {
  EXPECT_EQ(node_json({}), R"({"properties":{},"schema_version":0,"labels":[]})");
  EXPECT_EQ(edge_json({}, 7), R"({"properties":{},"schema_version":7})");

  NodeWriteRecord rec;
  rec.properties.insert("name", Value::str("Ada"));
  rec.schema_version = 2;
  rec.labels = {0, 3};
  EXPECT_EQ(node_json(rec), R"({"properties":{"name":"Ada"},"schema_version":2,"labels":[0,3]})");
}

TEST(WriteRecord, RoundTripsEveryField) {
  NodeWriteRecord rec;
  rec.properties.insert("z", Value::map(PropertyMap{{"k", Value::vec_i8({-128, 5}, 0.25f)}}));
  rec.properties.insert("d", Value::datetime(-1));
  rec.schema_version = std::numeric_limits<uint64_t>::max();
  rec.labels = {std::numeric_limits<uint32_t>::max(), 0, 7};
  auto back = NodeWriteRecord::from_json(node_json(rec));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, rec);

  PropertyMap props{{"w", Value::f64(0.5)}};
  auto edge = EdgeWriteRecord::from_json(edge_json(props, 9));
  ASSERT_TRUE(edge.has_value()) << edge.error().to_string();
  EXPECT_EQ(edge->properties, props);
  EXPECT_EQ(edge->schema_version, 9u);
}

TEST(WriteRecord, ReadsObjectAndArrayForms) {
  struct Case {
    const char* text;
    NodeWriteRecord node;
  };
  const Case cases[] = {
      {R"({"labels":[1],"properties":{"a":1}})", {PropertyMap{{"a", Value::i64(1)}}, 0, {1}}},
      {"{}", {}},
      {" \n{ } \t\r\n", {}},
      {R"({"properties":{},"extra":[1,{"x":null}]})", {}},
      {R"({"unknown":{"$nope":[1,2]},"schema_version":4})", {{}, 4, {}}},
      {R"([{"a":true},3])", {PropertyMap{{"a", Value::boolean(true)}}, 3, {}}},
      {R"([{},1,[2,3]])", {{}, 1, {2, 3}}},
      {"[]", {}},
      {"[{}]", {}},
  };
  for (const auto& c : cases) {
    auto rec = NodeWriteRecord::from_json(c.text);
    ASSERT_TRUE(rec.has_value()) << c.text << ": " << rec.error().to_string();
    EXPECT_EQ(*rec, c.node) << c.text;
    // Reading the labels alone agrees with the full decode.
    EXPECT_EQ(NodeWriteRecord::peek_labels(c.text), c.node.labels) << c.text;
  }

  // Edge records skip "labels" like any unknown member.
  auto edge = EdgeWriteRecord::from_json(R"({"labels":"anything","schema_version":5,"properties":{"b":[1.0]}})");
  ASSERT_TRUE(edge.has_value()) << edge.error().to_string();
  EXPECT_EQ(edge->schema_version, 5u);
  EXPECT_EQ(edge->properties, (PropertyMap{{"b", Value::vec({1.0f})}}));
  EXPECT_TRUE(EdgeWriteRecord::from_json("{}").has_value());
  EXPECT_TRUE(EdgeWriteRecord::from_json("[{},2]").has_value());
}

TEST(WriteRecord, ReadErrors) {
  struct Case {
    const char* text;
    const char* message_start;
  };
  const Case node_cases[] = {
      {R"({"schema_version":1,"schema_version":2})", "duplicate field `schema_version`"},
      {R"({"properties":{},"properties":{}})", "duplicate field `properties`"},
      {R"({"labels":[],"labels":[]})", "duplicate field `labels`"},
      {R"({"schema_version":-1})", "invalid value: integer `-1`"},
      {R"({"labels":[4294967296]})", "invalid value: integer `4294967296`"},
      {R"({"labels":[-1]})", "invalid value"},
      {R"({"schema_version":1.0})", "invalid type: floating point `1.0`"},
      {R"({"schema_version":"1"})", "invalid type"},
      {R"({"schema_version":18446744073709551616})", "invalid type"},
      {R"({"labels":[null]})", "invalid type: null"},
      {R"({"labels":[1.0]})", "invalid type"},
      {R"({"labels":{}})", "invalid type: map, expected a sequence"},
      {R"({"labels":null})", "invalid type: null, expected a sequence"},
      {R"({"properties":[]})", "invalid type"},
      {R"({"properties":{"v":[null]}})", "invalid type: null"},
      {"null", "invalid type: null, expected struct NodeWriteRecord"},
      {"\"x\"", "invalid type: string \"x\", expected struct NodeWriteRecord"},
      {"5", "invalid type: integer `5`, expected struct NodeWriteRecord"},
      {"[{},1,[],4]", "trailing characters"},
      {"{} {}", "trailing characters"},
      {"{}x", "trailing characters"},
      {"[] 1", "trailing characters"},
      {R"({"properties":{})", ""},
      {"", ""},
  };
  for (const auto& c : node_cases) {
    auto rec = NodeWriteRecord::from_json(c.text);
    ASSERT_FALSE(rec.has_value()) << c.text;
    // Reading the labels alone refuses the record too, unless the fault lies
    // inside the properties object, which it does not read.
    const bool inside_properties = std::string_view(c.text) == R"({"properties":{"v":[null]}})";
    EXPECT_EQ(NodeWriteRecord::peek_labels(c.text).has_value(), inside_properties) << c.text;
    EXPECT_TRUE(rec.error().message.starts_with(c.message_start)) << c.text << " gave: " << rec.error().message;
    EXPECT_GE(rec.error().line, 1u) << c.text;
  }

  const Case edge_cases[] = {
      {"true", "invalid type: boolean `true`, expected struct EdgeWriteRecord"},
      {"[{},1,[]]", "trailing characters"},
      {R"({"schema_version":1,"schema_version":1})", "duplicate field `schema_version`"},
      {"{}\n,", "trailing characters"},
  };
  for (const auto& c : edge_cases) {
    auto rec = EdgeWriteRecord::from_json(c.text);
    ASSERT_FALSE(rec.has_value()) << c.text;
    EXPECT_TRUE(rec.error().message.starts_with(c.message_start)) << c.text << " gave: " << rec.error().message;
  }

  // The error converts into the storage error's Json variant.
  StorageError err = NodeWriteRecord::from_json("[").error();
  EXPECT_EQ(err.kind(), StorageError::Kind::Json);
}

TEST(WriteRecord, RefusesValuesThatCouldNotBeReadBack) {
  const float inf = std::numeric_limits<float>::infinity();
  const Value bad[] = {
      Value::vec({1.0f, std::nanf("")}),
      Value::vec_i8({1}, inf),
      Value::list({Value::str("ok"), Value::vec({-inf})}),
  };
  for (const Value& v : bad) {
    NodeWriteRecord rec;
    rec.properties.insert("a", Value::i64(1));
    rec.properties.insert("emb", v);
    auto node = rec.to_json();
    ASSERT_FALSE(node.has_value()) << v.fmt_debug();
    EXPECT_EQ(node.error().kind(), StorageError::Kind::Json);
    EXPECT_EQ(node.error().get_if<json::JsonError>()->message, "property `emb` holds a non-finite vector element");

    auto edge = encode_edge_write_record(rec.properties, 0);
    ASSERT_FALSE(edge.has_value());
    EXPECT_EQ(edge.error().get_if<json::JsonError>()->message, "property `emb` holds a non-finite vector element");
  }
}

TEST(WriteRecord, RefusesNonFiniteNumbersAtAnyDepth) {
  // The JSON form of a non-finite F64 is null: stored, it would come back
  // as Null without a word.
  const double inf = std::numeric_limits<double>::infinity();
  const Value bad[] = {
      Value::f64(std::nan("")),
      Value::f64(-inf),
      Value::list({Value::i64(1), Value::f64(inf)}),
      Value::map(PropertyMap{{"inner", Value::list({Value::f64(std::nan(""))})}}),
  };
  for (const Value& v : bad) {
    NodeWriteRecord rec;
    rec.properties.insert("a", Value::f64(1.5));
    rec.properties.insert("x", v);
    auto node = rec.to_json();
    ASSERT_FALSE(node.has_value()) << v.fmt_debug();
    EXPECT_EQ(node.error().get_if<json::JsonError>()->message,
              "property `x` holds a non-finite number, which a record cannot store");
    auto edge = encode_edge_write_record(rec.properties, 0);
    ASSERT_FALSE(edge.has_value()) << v.fmt_debug();
    EXPECT_EQ(edge.error().get_if<json::JsonError>()->message,
              "property `x` holds a non-finite number, which a record cannot store");
  }
  NodeWriteRecord finite;
  finite.properties.insert("x", Value::f64(std::numeric_limits<double>::max()));
  EXPECT_TRUE(finite.to_json().has_value());
}

TEST(WriteRecord, DeepestReadableNestingIsAcceptedAndDeeperRefused) {
  // Record and properties objects take two levels, each list two more and a
  // Vec one: 62 lists around a Vec need 2 + 124 + 1 = 127 levels.
  auto nest = [](int lists) {
    Value v = Value::vec({1.0f});
    for (int i = 0; i < lists; ++i) v = Value::list({v});
    return v;
  };
  NodeWriteRecord ok;
  ok.properties.insert("deep", nest(62));
  auto bytes = ok.to_json();
  ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
  auto back = NodeWriteRecord::from_json(**bytes);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, ok);

  PropertyMap too_deep{{"deep", nest(63)}};
  auto refused = encode_edge_write_record(too_deep, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), StorageError::Kind::Json);
  EXPECT_TRUE(refused.error().to_string().find("`deep`") != std::string::npos) << refused.error().to_string();
  // The refusal matches the reader: that same document would not read back.
  std::string text = R"({"properties":{"deep":)" + nest(63).to_json_string() + "}}";
  EXPECT_FALSE(EdgeWriteRecord::from_json(text).has_value());
}

}  // namespace
}  // namespace velk

namespace velk {
namespace {

// What a reader that decodes the record and writes its properties again
// gets: the text a plain record must hand over unchanged.
std::optional<PlainEdgeRecord> decoded_edge_record(std::string_view bytes, std::string& text) {
  auto rec = EdgeWriteRecord::from_json(bytes);
  if (!rec) return std::nullopt;
  text.clear();
  rec->properties.to_json(text);
  return PlainEdgeRecord{text, rec->schema_version};
}

TEST(PlainEdgeRecord, TakenOnlyWhereDecodingWritesTheSameText) {
  struct Case {
    std::string bytes;
    bool plain;
  };
  const Case cases[] = {
      {R"({"properties":{},"schema_version":0})", true},
      {R"({"properties":{"c":0.25,"w":1},"schema_version":3})", true},
      {R"({"properties":{"a":-7,"b":true,"c":false,"d":null,"e":"x y","f":1.5e+300},"schema_version":18446744073709551615})", true},
      {R"({"properties":{"":"","A":"~"},"schema_version":1})", true},
      // Integers and floats not in written form.
      {R"({"properties":{"w":1.50},"schema_version":1})", false},
      {R"({"properties":{"w":1E5},"schema_version":1})", false},
      {R"({"properties":{"w":-0},"schema_version":1})", false},
      {R"({"properties":{"w":007},"schema_version":1})", false},
      {R"({"properties":{"w":9223372036854775808},"schema_version":1})", false},
      {R"({"properties":{"w":+1},"schema_version":1})", false},
      {R"({"properties":{"w":1-2},"schema_version":1})", false},
      // Integers at the edges of the short form and past it.
      {R"({"properties":{"a":0,"b":-1,"c":123456789012345678,"d":-123456789012345678},"schema_version":1})", true},
      {R"({"properties":{"a":1234567890123456789,"b":9223372036854775807,"c":-9223372036854775808},"schema_version":1})", true},
      {R"({"properties":{"w":-},"schema_version":1})", false},
      {R"({"properties":{"w":-00},"schema_version":1})", false},
      {R"({"properties":{"w":00},"schema_version":1})", false},
      {R"({"properties":{"w":-012},"schema_version":1})", false},
      {R"({"properties":{"w":-9223372036854775809},"schema_version":1})", false},
      {R"({"properties":{"w":12-},"schema_version":1})", false},
      {R"({"properties":{"w":1e},"schema_version":1})", false},
      // Names out of order or twice: the reader sorts or merges them.
      {R"({"properties":{"w":1,"c":2},"schema_version":1})", false},
      {R"({"properties":{"c":1,"c":2},"schema_version":1})", false},
      // Escapes, non-ASCII text, nested and tagged values, whitespace.
      {R"({"properties":{"s":"a\"b"},"schema_version":1})", false},
      {R"({"properties":{"s":"\u0041"},"schema_version":1})", false},
      {"{\"properties\":{\"s\":\"\xc3\xa9\"},\"schema_version\":1}", false},
      {R"({"properties":{"l":{"$list":[1]}},"schema_version":1})", false},
      {R"({"properties":{"v":[1.0]},"schema_version":1})", false},
      {R"({"properties": {"w":1},"schema_version":1})", false},
      {R"({"properties":{"w" :1},"schema_version":1})", false},
      // Other record forms, members and versions.
      {R"({"schema_version":1,"properties":{"w":1}})", false},
      {R"([{"w":1},1])", false},
      {R"({"properties":{"w":1},"schema_version":1,"labels":[]})", false},
      {R"({"properties":{"w":1},"schema_version":01})", false},
      {R"({"properties":{"w":1},"schema_version":1.0})", false},
      {R"({"properties":{"w":1},"schema_version":18446744073709551616})", false},
      // Records that do not decode at all.
      {R"({"properties":{"w":1,},"schema_version":1})", false},
      {R"({"properties":{"w":},"schema_version":1})", false},
      {R"({"properties":{"w":1},"schema_version":1)", false},
      {R"({"properties":{"w":1},"schema_version":})", false},
      {R"({"properties":{"w":1)", false},
      {R"({"properties":)", false},
  };
  std::string text;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::optional<PlainEdgeRecord> plain = plain_edge_record(c.bytes);
    EXPECT_EQ(plain.has_value(), c.plain);
    if (!plain) continue;
    const std::optional<PlainEdgeRecord> decoded = decoded_edge_record(c.bytes, text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(plain->properties_json, decoded->properties_json);
    EXPECT_EQ(plain->schema_version, decoded->schema_version);
  }
}

TEST(PlainEdgeRecord, WrittenRecordsOfScalarsAreTakenAsTheyDecode) {
  // Floats across magnitudes (shortest forms with and without exponents),
  // integers at the ends of their range, texts of every printable byte.
  std::mt19937_64 rng(11);
  std::string text;
  size_t taken = 0;
  for (int i = 0; i < 4000; ++i) {
    PropertyMap props;
    const int members = static_cast<int>(rng() % 5);
    for (int m = 0; m < members; ++m) {
      const std::string name(1 + rng() % 3, static_cast<char>('a' + rng() % 26));
      switch (rng() % 6) {
        // Every length of integer, down to one digit.
        case 0: props.insert(name, Value::i64(static_cast<int64_t>(rng()) >> (rng() % 64))); break;
        case 1: {
          uint64_t bits = rng();
          double d;
          std::memcpy(&d, &bits, sizeof d);
          props.insert(name, Value::f64(std::isfinite(d) ? d : 0.5));
          break;
        }
        case 2: props.insert(name, Value::f64(static_cast<double>(static_cast<int64_t>(rng() % 2000001) - 1000000) / 64.0)); break;
        case 3: {
          std::string s(rng() % 6, ' ');
          for (char& ch : s) ch = static_cast<char>(0x20 + rng() % 0x5F);
          props.insert(name, Value::str(s));
          break;
        }
        case 4: props.insert(name, Value::boolean(rng() % 2 == 0)); break;
        default: props.insert(name, i % 2 ? Value::i64(std::numeric_limits<int64_t>::min()) : Value::null()); break;
      }
    }
    const std::string bytes = edge_json(props, rng() % 3 == 0 ? UINT64_MAX : rng() % 100);
    SCOPED_TRACE(bytes);
    const std::optional<PlainEdgeRecord> decoded = decoded_edge_record(bytes, text);
    ASSERT_TRUE(decoded);
    const std::optional<PlainEdgeRecord> plain = plain_edge_record(bytes);
    // Only texts the writer escapes are left to the decoding road.
    const bool escaped = bytes.find('\\') != std::string::npos;
    EXPECT_EQ(plain.has_value(), !escaped);
    if (!plain) continue;
    ++taken;
    EXPECT_EQ(plain->properties_json, decoded->properties_json);
    EXPECT_EQ(plain->schema_version, decoded->schema_version);
  }
  EXPECT_GT(taken, 3000u);
}

// Each token as an edge's one property value: the plain reader must take
// it exactly where the full decode writes the same token back. Both kinds
// of answer must be common, or the tokens test nothing.
void expect_taken_exactly_when_decoded_back(const std::vector<std::string>& tokens) {
  std::string text;
  size_t taken = 0, left = 0;
  for (const std::string& token : tokens) {
    const std::string bytes = "{\"properties\":{\"w\":" + token + "},\"schema_version\":1}";
    SCOPED_TRACE(bytes);
    const std::optional<PlainEdgeRecord> decoded = decoded_edge_record(bytes, text);
    const bool same = decoded && decoded->properties_json == "{\"w\":" + token + "}";
    const std::optional<PlainEdgeRecord> plain = plain_edge_record(bytes);
    EXPECT_EQ(plain.has_value(), same);
    (plain ? taken : left) += 1;
  }
  EXPECT_GT(taken, 5000u);
  EXPECT_GT(left, 5000u);
}

TEST(PlainEdgeRecord, IntegerTokensTakenExactlyWhenTheyDecodeToThemselves) {
  // Digit strings of every length with signs and leading zeros: a token is
  // taken as written only where decoding and writing it gives it back.
  std::mt19937_64 rng(5);
  std::vector<std::string> tokens;
  for (int i = 0; i < 20000; ++i) {
    std::string token = rng() % 3 == 0 ? "-" : "";
    const size_t len = rng() % 21;
    for (size_t d = 0; d < len; ++d) token.push_back(static_cast<char>('0' + (rng() % 4 == 0 ? 0 : rng() % 10)));
    tokens.push_back(std::move(token));
  }
  expect_taken_exactly_when_decoded_back(tokens);
}

TEST(PlainEdgeRecord, FloatTokensTakenExactlyWhenTheyDecodeToThemselves) {
  // Written floats of every size, their neighbours in text, random decimal
  // shapes and the edges of the short proof (15 and 16 digits, the plain
  // range's ends, zeros): taken exactly where the full decode gives the
  // token back.
  std::vector<std::string> tokens = {
      "0.1",  "0.00001", "0.000001", "0.0", "-0.0", "1.0", "-1.0", "10.0", "1.50", "01.5", "0.10", "00.1",
      "123456789012345.0", "1234567890123456.0", "999999999999999.0", "9999999999999999.0", "1000000000000000.0",
      "10000000000000000.0", "0.123456789012345", "0.1234567890123456", "0.00001234567890123", "9007199254740993.0",
      "0.30000000000000004", "2.2250738585072014", "1.7976931348623157", "5.0", "-5.5", ".5", "5.", "1.5e3",
      "1.5E+3", "1e-05", "-.5", "1.2.3", "0.99999999999999999", "4.35", "0.00000", "100000.00001"};
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < 6000; ++i) {
    const double v = std::pow(10.0, unit(rng) * 24 - 8) * (rng() % 2 ? -1 : 1);
    const int round_to = static_cast<int>(rng() % 18);
    const double shown = round_to == 0 ? v : std::stod(fmt::format("{:.{}g}", v, round_to));
    std::string written;
    float_text::append_json_f64(written, shown);
    tokens.push_back(written);
    tokens.push_back(written + "0");
    tokens.push_back(fmt::format("{:.{}f}", shown, rng() % 20));
  }
  for (int i = 0; i < 6000; ++i) {
    std::string token = rng() % 3 == 0 ? "-" : "";
    const size_t whole = rng() % 18, frac = rng() % 18;
    for (size_t d = 0; d < whole; ++d) token.push_back(static_cast<char>('0' + (rng() % 3 == 0 ? 0 : rng() % 10)));
    token.push_back('.');
    for (size_t d = 0; d < frac; ++d) token.push_back(static_cast<char>('0' + (rng() % 3 == 0 ? 0 : rng() % 10)));
    tokens.push_back(token);
  }
  expect_taken_exactly_when_decoded_back(tokens);
}

// A layout writes what write_node_record writes, for values it writes itself
// and for those it hands back (numbers a check may refuse, nested values,
// other names), errors included.
TEST(WriteRecord, LayoutWritesTheRecordOfTheMap) {
  const std::vector<std::string> names = {"email", "n\"ame\u00e9"};
  const std::vector<uint32_t> labels = {0, 7};
  const NodeRecordLayout layout(names, 3, labels);
  const Value values[] = {
      Value::str("plain"), Value::str("q\"\\\n\x01" "caf\u00e9"), Value::str(""), Value::i64(-42),
      Value::i64(std::numeric_limits<int64_t>::min()), Value::boolean(true), Value::null(), Value::f64(2.5),
      Value::f64(std::nan("")), Value::list({Value::i64(1), Value::str("x")}),
      Value::map(PropertyMap{{"k", Value::f64(-std::numeric_limits<double>::infinity())}}), Value::vec({1.0f, 2.0f}),
  };
  std::string got, want;
  for (const Value& v : values) {
    for (const bool other_names : {false, true}) {
      PropertyMap props;
      props.insert(other_names ? "a" : names[0], Value::str("key"));
      props.insert(names[1], v);
      SCOPED_TRACE(v.fmt_debug() + (other_names ? " other names" : ""));
      auto a = layout.write(props, got);
      auto b = write_node_record(props, 3, labels, want);
      ASSERT_EQ(a.has_value(), b.has_value());
      if (a) {
        EXPECT_EQ(got, want);
      } else {
        EXPECT_EQ(a.error().to_string(), b.error().to_string());
      }
    }
  }
  PropertyMap empty;
  const NodeRecordLayout none({}, 1, {});
  ASSERT_TRUE(none.write(empty, got).has_value());
  ASSERT_TRUE(write_node_record(empty, 1, {}, want).has_value());
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace velk
