// The node tables are Parquet files written through Arrow: this proves that
// the pinned pyarrow wheel's C++ libraries link and run with our compiler.
#include <arrow/api.h>
#include <arrow/io/file.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>

#include <filesystem>

// The wheel is built with the new libstdc++ string ABI; a mismatch would fail
// to link the std::string-returning calls below.
static_assert(_GLIBCXX_USE_CXX11_ABI == 1);

namespace {

TEST(ArrowParquet, WritesAndReadsBackATable) {
  arrow::StringBuilder names;
  arrow::Int64Builder ages;
  arrow::FixedSizeBinaryBuilder ids(arrow::fixed_size_binary(16));
  const std::vector<std::string> want_names = {"ada", "grace", "", "édouard"};
  for (size_t i = 0; i < want_names.size(); ++i) {
    ASSERT_TRUE(names.Append(want_names[i]).ok());
    if (i == 2) {
      ASSERT_TRUE(ages.AppendNull().ok());
    } else {
      ASSERT_TRUE(ages.Append(static_cast<int64_t>(30 + i)).ok());
    }
    std::string id(16, static_cast<char>(i));
    ASSERT_TRUE(ids.Append(id).ok());
  }
  auto schema = arrow::schema({arrow::field("node_id", arrow::fixed_size_binary(16), false),
                               arrow::field("name", arrow::utf8()), arrow::field("age", arrow::int64())});
  auto table = arrow::Table::Make(schema, {ids.Finish().ValueOrDie(), names.Finish().ValueOrDie(),
                                           ages.Finish().ValueOrDie()});

  auto dir = std::filesystem::temp_directory_path() / ("velk-arrow-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "t.parquet").string();
  {
    auto out = arrow::io::FileOutputStream::Open(path).ValueOrDie();
    auto props = parquet::WriterProperties::Builder().compression(parquet::Compression::ZSTD)->build();
    ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out, 2, props).ok());
    ASSERT_TRUE(out->Close().ok());
  }

  auto in = arrow::io::ReadableFile::Open(path).ValueOrDie();
  auto reader = parquet::arrow::OpenFile(in, arrow::default_memory_pool()).ValueOrDie();
  EXPECT_EQ(reader->num_row_groups(), 2);
  auto back = reader->ReadTable().ValueOrDie();
  EXPECT_TRUE(back->Equals(*table)) << back->ToString();

  // Projection of one column, as the node readers do.
  auto projected = reader->ReadTable(std::vector<int>{1}).ValueOrDie();
  ASSERT_EQ(projected->num_columns(), 1);
  auto col = std::static_pointer_cast<arrow::StringArray>(projected->column(0)->chunk(0));
  EXPECT_EQ(col->GetString(3), "édouard");
  std::filesystem::remove_all(dir);
}

}  // namespace
