#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "node_property_pages_test_util.h"
#include "storage/sst/nodes/node_property_limits.h"

namespace velk {
namespace {

using npp_test::error_of;

StorageResult<NodePropertyLimits> limits_with(const std::map<std::string, std::string>& vars,
                                              const char* not_utf8 = nullptr) {
  return NodePropertyLimits::from_lookup([&](const char* name) -> std::optional<NodePropertyLimits::EnvValue> {
    if (not_utf8 && std::string(name) == not_utf8) return NodePropertyLimits::EnvValue{"\xff", false};
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return NodePropertyLimits::EnvValue{it->second, true};
  });
}

TEST(NodePropertyLimits, ParsingAndValidation) {
  const std::string pre = "VELKDB_NODE_PROPERTY_";
  auto defaults = limits_with({});
  ASSERT_TRUE(defaults) << error_of(defaults);
  EXPECT_EQ(*defaults, NodePropertyLimits{});

  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"sort 65535", {{pre + "SORT_MEMORY_BYTES", "65535"}}, "precondition: node property sort memory must be at least 64 KiB"},
      {"sort +065536", {{pre + "SORT_MEMORY_BYTES", "+065536"}}, "ok"},
      {"empty", {{pre + "PAGE_TARGET_BYTES", ""}},
       "precondition: VELKDB_NODE_PROPERTY_PAGE_TARGET_BYTES must be an exact integer: cannot parse integer from empty string"},
      {"leading blank", {{pre + "PAGE_TARGET_BYTES", " 5"}},
       "precondition: VELKDB_NODE_PROPERTY_PAGE_TARGET_BYTES must be an exact integer: invalid digit found in string"},
      {"minus", {{pre + "PAGE_TARGET_BYTES", "-5"}},
       "precondition: VELKDB_NODE_PROPERTY_PAGE_TARGET_BYTES must be an exact integer: invalid digit found in string"},
      {"32-bit field", {{pre + "MAX_PROPERTIES", "4294967296"}},
       "precondition: VELKDB_NODE_PROPERTY_MAX_PROPERTIES must be an exact integer: number too large to fit in target type"},
      {"16-bit field", {{pre + "MAX_VALUE_DEPTH", "65536"}},
       "precondition: VELKDB_NODE_PROPERTY_MAX_VALUE_DEPTH must be an exact integer: number too large to fit in target type"},
      {"depth 0", {{pre + "MAX_VALUE_DEPTH", "0"}}, "precondition: node property page limits must all be non-zero"},
      {"value ceiling fits", {{pre + "MAX_VALUE_BYTES", "68157392"}}, "ok"},
      {"value ceiling one above", {{pre + "MAX_VALUE_BYTES", "68157393"}},
       "precondition: node property decoded-page ceiling cannot hold one maximum-sized value"},
      {"page below target", {{pre + "MAX_PAGE_BYTES", "524288"}},
       "precondition: node property page target exceeds its decoded-page ceiling"},
      {"value above u32", {{pre + "MAX_VALUE_BYTES", "4294967296"}, {pre + "MAX_PAGE_BYTES", "5000000000"}},
       "precondition: node property value ceiling exceeds the u32 wire limit"},
      {"value ceiling + 48 overflows", {{pre + "MAX_VALUE_BYTES", "18446744073709551600"}, {pre + "MAX_PAGE_BYTES", "18446744073709551615"}},
       "precondition: node property value page ceiling overflows"},
      {"name 65535", {{pre + "MAX_NAME_BYTES", "65535"}}, "ok"},
      {"name 65536", {{pre + "MAX_NAME_BYTES", "65536"}}, "precondition: node property name ceiling exceeds the u16 wire limit"},
      // Of two bad variables the one read first decides.
      {"first read reports", {{pre + "MAX_QUERY_ROWS", "x"}, {pre + "MAX_CATALOG_BYTES", "y"}},
       "precondition: VELKDB_NODE_PROPERTY_MAX_CATALOG_BYTES must be an exact integer: invalid digit found in string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(limits_with(c.vars)), c.want);
  }
  EXPECT_EQ(error_of(limits_with({}, "VELKDB_NODE_PROPERTY_MAX_NAME_BYTES")),
            "precondition: VELKDB_NODE_PROPERTY_MAX_NAME_BYTES is not valid UTF-8");
  EXPECT_EQ(limits_with({{pre + "MAX_PROPERTIES", "+07"}})->max_properties, 7u);
}

}  // namespace
}  // namespace velk
