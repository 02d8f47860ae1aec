#pragma once

// A node table's bytes rewritten with the overflow text of some rows
// replaced; ids, LSNs and every other cell stay. Tests use it to give a row
// a payload its stored exact record does not match. A null cell (a
// tombstone in tables of only overflow texts) is refused unless
// `replace_nulls`: a flush's table leaves it null for a row of typed
// columns alone.

#include <gtest/gtest.h>

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace velk::flush_test {

inline std::string with_overflow_cells(std::string_view bytes, const std::map<int64_t, std::string>& cells,
                                       bool replace_nulls = false) {
  auto buffer =
      std::make_shared<arrow::Buffer>(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size()));
  auto reader = parquet::arrow::OpenFile(std::make_shared<arrow::io::BufferReader>(buffer), arrow::default_memory_pool());
  EXPECT_TRUE(reader.ok());
  auto read = (*reader)->ReadTable();
  EXPECT_TRUE(read.ok());
  const std::shared_ptr<arrow::Table> table = *read;
  const int col = table->schema()->GetFieldIndex("__overflow_json");
  EXPECT_GE(col, 0);
  arrow::StringBuilder b;
  int64_t row = 0;
  for (const auto& chunk : table->column(col)->chunks()) {
    const auto& strings = static_cast<const arrow::StringArray&>(*chunk);
    for (int64_t i = 0; i < strings.length(); ++i, ++row) {
      if (auto it = cells.find(row); it != cells.end()) {
        EXPECT_TRUE(replace_nulls || !strings.IsNull(i)) << "row " << row << " is a tombstone";
        EXPECT_TRUE(b.Append(it->second).ok());
      } else if (strings.IsNull(i)) {
        EXPECT_TRUE(b.AppendNull().ok());
      } else {
        EXPECT_TRUE(b.Append(strings.GetView(i)).ok());
      }
    }
  }
  std::shared_ptr<arrow::Array> replaced;
  EXPECT_TRUE(b.Finish(&replaced).ok());
  auto changed = table->SetColumn(col, table->schema()->field(col), std::make_shared<arrow::ChunkedArray>(replaced));
  EXPECT_TRUE(changed.ok());
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  EXPECT_TRUE(parquet::arrow::WriteTable(**changed, arrow::default_memory_pool(), sink, 1024,
                                         parquet::default_writer_properties(),
                                         parquet::ArrowWriterProperties::Builder().store_schema()->build())
                  .ok());
  return sink->Finish().ValueOrDie()->ToString();
}

}  // namespace velk::flush_test
