// Node tables whose rows do not decode, or that are not the table the
// manifest lists: reads fail Corrupted, naming the table's path.

#include <gtest/gtest.h>

#include "lsm/overflow_cells.h"
#include "table_fixture.h"

namespace velk::snapshot_test {
namespace {

std::vector<TableRow> rows(uint64_t n, uint8_t tag, uint64_t lsn) {
  std::vector<TableRow> out;
  for (uint64_t i = 0; i < n; ++i) {
    Uuid::Bytes b{};
    b[0] = tag;
    b[15] = static_cast<uint8_t>(i + 1);
    // "note" is not declared: it lives in the overflow JSON column.
    out.push_back(TableRow{NodeId(b), lsn + i,
                           PropertyMap{{"name", Value::str("n" + std::to_string(i))}, {"note", Value::str("x")}},
                           {0}});
  }
  return out;
}

// The table rewritten by Arrow with one overflow cell replaced; every id,
// LSN and row stays, so only the cell is wrong.
std::string with_overflow_cell(const std::string& parquet_bytes, int64_t row, const std::string& text) {
  return flush_test::with_overflow_cells(parquet_bytes, {{row, text}}, true);
}

TEST(DamagedTable, RowThatDoesNotDecodeNamesTheTable) {
  TableStore ts;
  const SstDescriptor d = ts.add(TablePlan{"A", rows(4, 0x31, 10), true, Pages::None, 131072, 0, Locator::None});
  const std::string bytes = with_overflow_cell(ts.get(d.path), 2, "{\"note\": ]");
  ts.put(d.path, bytes);
  ts.f.manifest->manifest.ssts.back().size_bytes = bytes.size();

  auto scanned = ts.f.read().scan_label("A");
  ASSERT_FALSE(scanned.has_value());
  const auto* c = scanned.error().get_if<StorageError::Corrupted>();
  ASSERT_NE(c, nullptr) << scanned.error().to_string();
  EXPECT_EQ(c->path, "ns/" + d.path);
  EXPECT_TRUE(c->detail.starts_with("node table is damaged: json error:")) << c->detail;
}

TEST(DamagedTable, TableCopiedOverAnotherIsRefusedByEveryRoute) {
  TableStore ts;
  const SstDescriptor first = ts.add(TablePlan{"A", rows(4, 0x31, 10), true, Pages::None, 131072, 0, Locator::None});
  const SstDescriptor second = ts.add(TablePlan{"A", rows(4, 0x32, 20), true, Pages::None, 131072, 0, Locator::None});
  ts.put(second.path, ts.get(first.path));
  ts.f.manifest->manifest.ssts.back().size_bytes = first.size_bytes;

  auto scanned = ts.f.read().scan_label("A");
  ASSERT_FALSE(scanned.has_value());
  const auto* c = scanned.error().get_if<StorageError::Corrupted>();
  ASSERT_NE(c, nullptr) << scanned.error().to_string();
  EXPECT_EQ(c->path, "ns/" + second.path);
  EXPECT_TRUE(c->detail.starts_with("table does not match its manifest entry: smallest key")) << c->detail;

  Uuid::Bytes b{};
  b[0] = 0x32;
  b[15] = 2;
  auto looked = ts.f.read().lookup_node_by_id(NodeId(b));
  ASSERT_FALSE(looked.has_value());
  EXPECT_NE(looked.error().get_if<StorageError::Corrupted>(), nullptr) << looked.error().to_string();
}

}  // namespace
}  // namespace velk::snapshot_test
