// Checks results against reference_cases.tsv, produced from Python's own
// arithmetic, datetime and str methods by gen/gen_reference.py.

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "query/exec/functions/functions.h"
#include "query/exec/values/operators.h"
#include "query/exec/values/value_display.h"
#include "test_values.h"

namespace velk::exec {
namespace {

using namespace velk::exec::testing;

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      out.push_back(c == 't' ? '\t' : c == 'n' ? '\n' : c);
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<std::vector<std::string>> load() {
  std::ifstream in(std::string(VELK_SOURCE_DIR) + "/tests/cpp/exec/reference_cases.tsv");
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream ss(line);
    std::string f;
    while (std::getline(ss, f, '\t')) fields.push_back(unescape(f));
    if (!fields.empty()) rows.push_back(std::move(fields));
  }
  return rows;
}

TEST(Reference, MatchesPython) {
  auto rows = load();
  ASSERT_GT(rows.size(), 1000u);
  for (const auto& r : rows) {
    const std::string& kind = r[0];
    if (kind == "int") {
      expr::BinaryOp op = r[2] == "+"   ? expr::BinaryOp::Add
                          : r[2] == "-" ? expr::BinaryOp::Sub
                          : r[2] == "*" ? expr::BinaryOp::Mul
                          : r[2] == "/" ? expr::BinaryOp::Div
                                        : expr::BinaryOp::Mod;
      auto got = expr::eval_binary(op, I(std::stoll(r[1])), I(std::stoll(r[3])), Span{});
      if (r[4] == "overflow") {
        ASSERT_FALSE(got) << r[1] << " " << r[2] << " " << r[3];
        EXPECT_EQ(got.error().message, "integer overflow");
        continue;
      }
      ASSERT_TRUE(got) << r[1] << r[2] << r[3];
      EXPECT_EQ(*got->as_integer(), std::stoll(r[4])) << r[1] << " " << r[2] << " " << r[3];
    } else if (kind == "float") {
      EXPECT_EQ(float_display(std::strtod(r[1].c_str(), nullptr)), r[2]) << r[1];
    } else if (kind == "date") {
      EXPECT_EQ(RuntimeValue::date(std::stoi(r[1])).to_display_string(), r[2]);
    } else if (kind == "datetime_text") {
      EXPECT_EQ(RuntimeValue::datetime(std::stoll(r[1])).to_display_string(), r[2]);
    } else if (kind == "datetime_parse") {
      auto got = expr::call_scalar_function("datetime", std::vector{S(r[1])}, Span{});
      ASSERT_TRUE(got) << r[1];
      EXPECT_EQ(got->as_datetime()->micros, std::stoll(r[2])) << r[1];
    } else {
      const char* fn = kind == "upper" ? "toupper" : kind == "lower" ? "tolower" : "trim";
      auto got = expr::call_scalar_function(fn, std::vector{S(r[1])}, Span{});
      ASSERT_TRUE(got);
      EXPECT_EQ(*got->as_string(), r.size() > 2 ? r[2] : "") << kind << " " << r[1];
    }
  }
}

}  // namespace
}  // namespace velk::exec
