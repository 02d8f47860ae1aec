// Column-wise property reads keep what they derive from a node table (its
// engine columns, each property's values by row) between snapshots: a table
// written again under its path is read afresh, and a damaged pages object
// is never kept.

#include <gtest/gtest.h>

#include <set>

#include "storage/record/stored_column.h"
#include "table_fixture.h"

namespace velk::snapshot_test {
namespace {

// Ages by id order; every `dead`-th row a tombstone.
std::vector<TableRow> aged(uint64_t n, int64_t base, uint64_t lsn, uint64_t dead) {
  std::vector<TableRow> out;
  for (uint64_t i = 0; i < n; ++i) {
    Uuid::Bytes b{};
    b[0] = 0x30;
    b[15] = static_cast<uint8_t>(i);
    std::optional<PropertyMap> props;
    if (dead == 0 || i % dead != 0) props = PropertyMap{{"age", Value::i64(base + static_cast<int64_t>(i))}};
    out.push_back(TableRow{NodeId(b), lsn, std::move(props), {0}});
  }
  return out;
}

// The live rows' ages, as an aggregation reads them; none when the tables
// send the reader to rows.
StorageResult<std::optional<std::vector<std::string>>> ages(const Snapshot& s) {
  std::vector<std::string> out;
  auto served = s.visit_node_property_columns(
      "A", {"age"}, nullptr, [&](const Snapshot::NodePropertyColumns& t) -> StorageResult<bool> {
        for (uint32_t r : t.rows) out.push_back(t.columns[0]->present(r) ? t.columns[0]->value_at(r).fmt_debug() : "missing");
        return true;
      });
  if (!served) return std::unexpected(std::move(served).error());
  if (!*served) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> want(const std::vector<TableRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    if (r.properties) out.push_back(r.properties->get("age")->fmt_debug());
  }
  return out;
}

// Another table under the first one's paths. The caches that trust a path
// to name one object (its bytes, footer and row groups) forget it here:
// only what the column reads keep is under test.
void rewrite(TableStore& ts, TablePlan plan) {
  const CacheSet& set = *ts.f.caches.cache_set;
  const std::string path = ts.f.read().object_path(ts.f.manifest->manifest.ssts.at(0).path);
  set.remove_key(CacheKey::object_bytes(path));
  set.remove_key(CacheKey::sst_metadata(path));
  for (uint64_t g = 0; g < 4; ++g) set.remove_key(CacheKey::decoded_row_group(path, g));
  ts.f.manifest->manifest.ssts.clear();
  ts.next_table = 1;
  ts.add(std::move(plan));
}

TEST(NodePropertyColumns, KeptColumnsFollowTheObjectUnderTheirPath) {
  TableStore ts(true);
  const auto first = aged(20, 100, 5, 0);
  ts.add(TablePlan{"A", first});
  EXPECT_EQ(ok(ages(ts.f.read())), want(first));
  const uint64_t page_hits = ts.f.caches.cache_set->stats().get(CacheStats::decoded_property_page_hits);
  EXPECT_EQ(ok(ages(ts.f.read())), want(first));
  // A kept column answers without asking for its pages.
  EXPECT_EQ(ts.f.caches.cache_set->stats().get(CacheStats::decoded_property_page_hits), page_hits);

  // The same paths now hold other rows: tombstones where there were none,
  // other values (each kept piece must miss, not only one of them).
  const auto second = aged(20, 500, 9, 3);
  rewrite(ts, TablePlan{"A", second});
  EXPECT_EQ(ok(ages(ts.f.read())), want(second));
  EXPECT_EQ(ok(ages(ts.f.read())), want(second));

  // A damaged pages object sends every read to rows: nothing of it, and
  // nothing kept under its path before, serves it.
  rewrite(ts, TablePlan{"A", aged(20, 900, 11, 0), true, Pages::DamagedPage});
  for (int call = 0; call < 2; ++call) EXPECT_EQ(ok(ages(ts.f.read())), std::nullopt) << call;
}

// The live rows of a label are kept per table and label: reads of other
// labels in turn (two of them sharing a slot), of every node, and after the
// dictionary names a label it did not name before, each select exactly the
// rows that carry the label.
TEST(NodePropertyColumns, KeptLabelRowsAnswerForTheirOwnLabel) {
  TableStore ts(true);
  // L1483 and L2200 share a slot; the table's rows also carry id 5, which
  // the dictionary names only later.
  ts.f.manifest->manifest.label_dict = LabelDict::from_names({"A", "B", "C", "L1483", "L2200"});
  const std::vector<std::vector<uint32_t>> sets = {{0}, {1}, {0, 1}, {3}, {4}, {0, 3, 4}, {5}, {2, 5}};
  auto rows = aged(64, 0, 5, 7);
  for (size_t i = 0; i < rows.size(); ++i) rows[i].labels = sets[i % sets.size()];
  ts.add(TablePlan{"A", rows});
  auto selected = [&](std::optional<std::string> label) {
    std::vector<uint32_t> out;
    auto served = ts.f.read().visit_node_property_columns(
        label ? std::optional<std::string_view>(*label) : std::nullopt, {"age"}, nullptr, [&](const Snapshot::NodePropertyColumns& t) -> StorageResult<bool> {
          out.assign(t.rows.begin(), t.rows.end());
          return true;
        });
    EXPECT_TRUE(served.has_value() && *served);
    return out;
  };
  // Rows ascend by id, as `aged` made them. A row whose ids the dictionary
  // does not name carries the table's label.
  auto want = [&](std::optional<std::string> label, const std::vector<std::string>& dict) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < rows.size(); ++i) {
      std::set<std::string> names;
      for (uint32_t l : rows[i].labels) {
        if (l < dict.size()) names.insert(dict[l]);
      }
      if (names.empty()) names.insert("A");
      if (rows[i].properties && (!label || names.count(*label))) out.push_back(uint32_t(i));
    }
    return out;
  };
  const std::vector<std::string> before = {"A", "B", "C", "L1483", "L2200"};
  const std::vector<std::optional<std::string>> asked = {"A", "L1483", "L2200", std::nullopt, "L1483",
                                                         "B", "A",     "L2200", "D"};
  for (int round = 0; round < 2; ++round) {
    for (const auto& label : asked) {
      SCOPED_TRACE(label.value_or("(every node)") + " round " + std::to_string(round));
      EXPECT_EQ(selected(label), want(label, before));
    }
  }
  // Named now: the rows of id 5 carry D and no longer the table's label.
  std::vector<std::string> after = before;
  after.push_back("D");
  ts.f.manifest->manifest.label_dict = LabelDict::from_names(after);
  for (const char* label : {"D", "A"}) {
    SCOPED_TRACE(label);
    EXPECT_EQ(selected(label), want(label, after));
    EXPECT_NE(want(label, after), want(label, before));
  }
}

}  // namespace
}  // namespace velk::snapshot_test
