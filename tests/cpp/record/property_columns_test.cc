#include "storage/record/property_columns.h"

#include <cmath>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_reader.h"
#include "read_json_whole.h"
#include "storage/record/value_json.h"

namespace velk {
namespace {

Result<PropertyMap, json::JsonError> read_map(std::string_view text) { return read_json_whole<PropertyMap>(text); }

// Values equal as stored: kinds apart, floats by their bits (-0.0, NaN).
bool same(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.kind() == Value::Kind::F64) return std::signbit(*a.as_f64()) == std::signbit(*b.as_f64()) && *a.as_f64() == *b.as_f64();
  return a == b;
}

TEST(OverflowScan, AgreesWithTheEngineReader) {
  struct Case {
    std::string text;
    bool scanned;  // taken by the scan itself, not handed to the reader
  };
  const std::vector<Case> cases = {
      {R"({})", true},
      {R"({"a":1,"b":-2,"c":0})", true},
      {R"({"a":9007199254740993,"b":-9007199254740993})", true},  // past 2^53: exact
      {R"({"a":999999999999999999})", true},
      {R"({"a":9223372036854775807})", false},
      {R"({"a":-9223372036854775808})", false},
      {R"({"a":18446744073709551616})", false},  // past u64: a float
      {R"({"a":-0})", false},                    // a float to the reader
      {R"({"a":1.5,"b":1e300,"c":-2.5E-3,"d":5e-324,"e":0.1,"f":-0.0,"g":1E+2})", true},
      {R"({"a":1e999})", false},
      {R"({"a":true,"b":false,"c":null})", true},
      {R"({"a":"plain","b":""})", true},
      {R"({"a":"quote \" back \\ slash \/ \n\t","b":"\u00e9\ud83d\ude42"})", true},
      {"{\"a\":\"\xc3\xa9\xe6\xbc\xa2\xf0\x9f\x99\x82\"}", true},
      {R"({"a":"\ud800"})", false},
      {"{\"a\":\"x\x01y\"}", false},
      {"{\"a\":\"\xff\"}", false},
      {R"({"a":[1.5,2]})", false},
      {R"({"a":{"$list":[1,"x"]}})", false},
      {R"({"a":{"$map":{"k":1}}})", false},
      {R"({"a":{"$date":3}})", false},
      {R"({"b":1,"a":2})", false},
      {R"({"a":1,"a":2})", false},
      {R"({ "a":1})", false},
      {R"({"a":1} )", false},
      {R"({"a":01})", false},
      {R"({"a":1.})", false},
      {R"({"a":-})", false},
      {R"({"a":tru})", false},
      {R"({"a\n":1})", false},
      {R"({"a":1,})", false},
      {R"({"a":1)", false},
      {R"([1])", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    PropertyColumns columns;
    columns.begin_row();
    const OverflowScan got = scan_overflow_json(c.text, columns);
    EXPECT_EQ(got == OverflowScan::Done, c.scanned);
    auto want = read_map(c.text);
    if (got != OverflowScan::Done) {
      EXPECT_EQ(got, OverflowScan::Declined);
      // Nothing of a declined row is kept: the reader reads it whole.
      EXPECT_TRUE(columns.names().empty());
      continue;
    }
    ASSERT_TRUE(want.has_value()) << "the scan took text the reader refuses";
    ASSERT_EQ(columns.names().size(), want->size());
    for (const auto& [name, value] : *want) {
      const size_t k = columns.find(name);
      ASSERT_LT(k, columns.names().size()) << name;
      EXPECT_TRUE(same(columns.columns()[k].value_at(0), value)) << name << " " << value.to_json_string();
    }
  }
}

// Names and strings of every length around a word, each with a stop (the
// closing quote, an escape, non-ASCII text, a control byte, DEL) at every
// place: the scan ends each string where the reader does and declines
// exactly the texts the reader refuses.
TEST(OverflowScan, FindsEveryStopInAWord) {
  const std::vector<std::string> stops = {"", "\\\"", "\\\\", "\\u00e9", "\xc3\xa9", "\x01", "\x1f", "\x7f", "\xff"};
  for (size_t len = 0; len <= 19; ++len) {
    for (size_t at = 0; at <= len; ++at) {
      for (const std::string& stop : stops) {
        if (stop.empty() && at != 0) continue;
        std::string body(len, 'x');
        for (size_t k = 0; k < len; ++k) body[k] = static_cast<char>('a' + k % 26);
        body.insert(at, stop);
        for (bool as_name : {false, true}) {
          if (as_name && body.empty()) continue;  // a repeated name, the reader's
          const std::string text = as_name ? "{\"\":2,\"" + body + "\":1}" : "{\"a\":\"" + body + "\",\"b\":\"" + body + "\"}";
          SCOPED_TRACE(text);
          PropertyColumns columns;
          columns.begin_row();
          const OverflowScan got = scan_overflow_json(text, columns);
          auto want = read_map(text);
          // Escaped names are the reader's; every other text it takes is
          // the scan's too.
          const bool plain_name = stop.empty() || stop == "\x7f";
          EXPECT_EQ(got == OverflowScan::Done, want.has_value() && (!as_name || plain_name));
          if (got != OverflowScan::Done || !want) continue;
          ASSERT_EQ(columns.names().size(), want->size());
          for (const auto& [name, value] : *want) {
            const size_t k = columns.find(name);
            ASSERT_LT(k, columns.names().size()) << name;
            EXPECT_TRUE(same(columns.columns()[k].value_at(0), value)) << name;
          }
        }
      }
    }
  }
}

// Rows scanned one after another into the same columns, their names
// shifting against the row before: each row reads back as the reader's
// map, and a row the reader refuses is declined even where the row before
// held a name its bytes begin with.
TEST(OverflowScan, RowsAfterRowsOfOtherNames) {
  const std::vector<std::string> rows = {
      R"({"a":1,"b":2})",
      R"({"a":3,"bb":4})",
      R"({"a":5,"b":6})",
      R"({"a":7})",
      R"({"a":8,"b":9,"c":10})",
      R"({"b":"x","c":2})",
      R"({"bx:1})",
      R"({"ab":1,"b":2.5})",
      R"({"a\\":1,"b":2})",
      R"({"a\":1,"b":2})",
      R"({"a\\":3,"b":4})",
      R"({"a\"":1})",
      R"({"a":1,"b":2})",
      R"({"a":1,"b":"q","c\u0041":3})",
      R"({"a":1,"b":"q","cA":3})",
      R"({})",
      R"({"a":null,"b":false})",
  };
  PropertyColumns columns;
  std::vector<PropertyMap> want;
  for (const std::string& text : rows) {
    SCOPED_TRACE(text);
    columns.begin_row();
    auto map = read_map(text);
    const OverflowScan got = scan_overflow_json(text, columns);
    if (!map) {
      EXPECT_EQ(got, OverflowScan::Declined) << "the scan took text the reader refuses";
      want.emplace_back();
      continue;
    }
    if (got != OverflowScan::Done) ASSERT_TRUE(columns.append_map(*map));
    want.push_back(*map);
  }
  columns.finish();
  for (size_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(rows[r]);
    size_t present = 0;
    for (size_t k = 0; k < columns.names().size(); ++k) {
      const PropertyColumn& c = columns.columns()[k];
      const Value* v = want[r].get(columns.names()[k]);
      EXPECT_EQ(c.states()[r] != PropertyColumn::kMissing, v != nullptr) << columns.names()[k];
      if (!v) continue;
      ++present;
      EXPECT_TRUE(same(c.value_at(r), *v)) << columns.names()[k];
    }
    EXPECT_EQ(present, want[r].size());
  }
}

TEST(OverflowScan, RepeatsATypedCellsName) {
  PropertyColumns columns;
  columns.begin_row();
  columns.column("a", 0).append_i64(1);
  EXPECT_EQ(scan_overflow_json(R"({"a":2})", columns), OverflowScan::Repeated);
  columns.begin_row();
  EXPECT_EQ(scan_overflow_json(R"({"a":2})", columns), OverflowScan::Done);
}

// Rows of property maps fed row by row (through the scan where it takes
// them), in parts joined by runs with gaps, read back cell by cell as the
// maps they came from.
TEST(PropertyColumns, RowsAndRunsReadBackAsTheirMaps) {
  std::vector<PropertyMap> rows;
  for (int i = 0; i < 60; ++i) {
    PropertyMap m;
    m.insert("n", i % 5 == 0 ? Value::f64(i + 0.5) : Value::i64(i));  // kinds meet in some parts only
    if (i % 3 == 0) m.insert("s", Value::str("s" + std::to_string(i)));
    if (i % 4 == 0) m.insert("b", Value::boolean(i % 8 == 0));
    if (i % 7 == 0) m.insert("nil", Value());
    if (i == 41) m.insert("s", Value::list({Value::i64(1), Value::str("x")}));
    if (i >= 30 && i < 40) m.insert("late", Value::f64(i));
    // Held only by rows the join leaves out: no column of the result.
    if (i == 7) m.insert("gone", Value());
    if (i == 19) m.insert("gone2", Value::i64(1));
    rows.push_back(std::move(m));
  }
  // Parts of uneven sizes; every third row of a part is left out of the join.
  const std::vector<size_t> bounds = {0, 4, 5, 17, 30, 41, 60};
  PropertyColumns joined;
  std::vector<size_t> taken;
  // The same runs gathered first and copied column by column afterwards.
  std::deque<PropertyColumns> sources;
  std::vector<PropertyColumns::Run> runs;
  for (size_t p = 0; p + 1 < bounds.size(); ++p) {
    PropertyColumns part;
    for (size_t r = bounds[p]; r < bounds[p + 1]; ++r) {
      part.begin_row();
      std::string text;
      rows[r].to_json(text);
      if (scan_overflow_json(text, part) != OverflowScan::Done) ASSERT_TRUE(part.append_map(rows[r]));
    }
    // Not padded: a part's columns end at their last cell.
    PropertyColumns* source = &sources.emplace_back(part);
    size_t from = 0;
    for (size_t r = 0; r <= part.rows(); ++r) {
      if (r == part.rows() || r % 3 == 2) {
        joined.append_rows(part, from, r);
        runs.push_back({source, from, r});
        for (size_t k = from; k < r; ++k) taken.push_back(bounds[p] + k);
        from = r + 1;
      }
    }
  }
  joined.finish();
  ASSERT_EQ(joined.rows(), taken.size());
  for (const char* name : {"n", "s", "b", "nil", "late"}) {
    const size_t k = joined.find(name);
    ASSERT_LT(k, joined.names().size()) << name;
    const PropertyColumn& column = joined.columns()[k];
    ASSERT_EQ(column.rows(), taken.size()) << name;
    for (size_t r = 0; r < taken.size(); ++r) {
      const Value* want = rows[taken[r]].get(name);
      EXPECT_TRUE(same(column.value_at(r), want ? *want : Value())) << name << " row " << taken[r];
    }
  }
  EXPECT_EQ(joined.find("gone"), joined.names().size());
  EXPECT_EQ(joined.find("gone2"), joined.names().size());
  // One kind where only one ever met the column; the mixed ones hold values.
  EXPECT_EQ(joined.columns()[joined.find("b")].kind(), PropertyColumn::Kind::Bool);
  EXPECT_EQ(joined.columns()[joined.find("late")].kind(), PropertyColumn::Kind::Float);
  EXPECT_EQ(joined.columns()[joined.find("nil")].kind(), PropertyColumn::Kind::Empty);
  EXPECT_EQ(joined.columns()[joined.find("n")].kind(), PropertyColumn::Kind::Values);
  EXPECT_EQ(joined.columns()[joined.find("s")].kind(), PropertyColumn::Kind::Values);

  // Columns filled last to first: each column's job stands alone.
  PropertyColumns copied;
  copied.append_runs(runs, [](size_t n, const std::function<void(size_t)>& job) {
    for (size_t i = n; i-- > 0;) job(i);
  });
  copied.finish();
  ASSERT_EQ(copied.names(), joined.names());
  ASSERT_EQ(copied.rows(), joined.rows());
  for (size_t k = 0; k < joined.names().size(); ++k) {
    const PropertyColumn& want = joined.columns()[k];
    const PropertyColumn& got = copied.columns()[k];
    EXPECT_EQ(got.kind(), want.kind()) << joined.names()[k];
    EXPECT_EQ(got.states(), want.states()) << joined.names()[k];
    for (size_t r = 0; r < joined.rows(); ++r) {
      EXPECT_TRUE(same(got.value_at(r), want.value_at(r))) << joined.names()[k] << " row " << r;
    }
  }
}

}  // namespace
}  // namespace velk
