#include <gtest/gtest.h>

#include <zstd.h>

#include <string>
#include <vector>

#include "index_test_util.h"
#include "storage/store/spooled_object.h"

namespace velk {
namespace {

std::string read_back(SpoolFile& f, size_t n) {
  std::string out(n, '\0');
  auto r = spool_read_exact(f.fd(), std::span(reinterpret_cast<uint8_t*>(out.data()), n));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return out;
}

TEST(SpoolFileTest, CreatedLazilyCountsWritesAndTruncates) {
  test::SpoolDir dir;
  SpoolFile f;
  EXPECT_FALSE(f.created());
  ASSERT_TRUE(f.write_all("0123456789").has_value());
  EXPECT_TRUE(f.created());
  ASSERT_TRUE(f.rewind().has_value());
  EXPECT_EQ(f.len(), 10u);
  EXPECT_EQ(read_back(f, 10), "0123456789");
  // Past the end is the unexpected-end-of-file error.
  uint8_t b;
  auto eof = spool_read_exact(f.fd(), std::span(&b, 1));
  ASSERT_FALSE(eof.has_value());
  EXPECT_EQ(eof.error().message, "failed to fill whole buffer");
  ASSERT_TRUE(f.truncate().has_value());
  EXPECT_EQ(f.len(), 0u);
  EXPECT_EQ(*f.file_size(), 0u);
  EXPECT_TRUE(dir.empty());
}

TEST(SpoolFileTest, IntoReaderHandsOnTheFileAndChecksItsLength) {
  test::SpoolDir dir;
  SpoolFile never;
  auto empty = never.into_reader();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->created());
  EXPECT_EQ(empty->len(), 0u);
  EXPECT_FALSE(never.created());

  SpoolFile f;
  ASSERT_TRUE(f.write_all("abcdef").has_value());
  auto r = f.into_reader();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(f.created());
  EXPECT_EQ(r->len(), 6u);
  EXPECT_EQ(read_back(*r, 6), "abcdef");

  // Bytes written behind the counter's back.
  SpoolFile g;
  ASSERT_TRUE(g.write_all("0123456789").has_value());
  ASSERT_TRUE(g.write_at(10, "0123456789").has_value());
  auto bad = g.into_reader();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), StorageError::invariant("edge spool length 10 disagrees with file length 20"));
}

TEST(SpoolFileTest, DirectoryComesFromTheEnvironment) {
  {
    test::ScopedEnv env("VELKDB_SPOOL_DIR", "");
    EXPECT_EQ(spool_directory(), std::filesystem::temp_directory_path());
  }
  test::SpoolDir dir;
  std::filesystem::path missing = dir.path() / "missing";
  {
    test::ScopedEnv env("VELKDB_SPOOL_DIR", missing.string());
    SpoolFile f;  // no file before the first use
    auto w = f.write_all("x");
    ASSERT_FALSE(w.has_value());
    EXPECT_NE(w.error().code, 0);
    EXPECT_FALSE(f.created());
    // The next use tries again.
    std::filesystem::create_directories(missing);
    EXPECT_TRUE(f.write_all("x").has_value());
    EXPECT_EQ(f.len(), 1u);
  }
}

TEST(SpoolFileTest, NamedFallbackLeavesNoFileBehind) {
  test::SpoolDir dir;
  set_spool_unnamed_files_allowed(false);
  {
    SpoolFile f;
    EXPECT_TRUE(f.write_all("abc").has_value());
    EXPECT_TRUE(dir.empty());
  }
  set_spool_unnamed_files_allowed(true);
  EXPECT_TRUE(dir.empty());
}

TEST(SpoolFileTest, ZstdWriterCompressesAStream) {
  test::SpoolDir dir;
  std::string text;
  for (int i = 0; i < 5000; ++i) text += fmt::format("row {} of the stream\n", i % 97);
  SpoolFile src;
  ASSERT_TRUE(src.write_all(text.substr(0, 1000)).has_value());
  ASSERT_TRUE(src.rewind().has_value());

  auto w = ZstdSpoolWriter::create(SpoolFile());
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w->copy_from(src.fd()), 1000u);
  ASSERT_TRUE(w->write(std::string_view(text).substr(1000)).has_value());
  auto spool = w->finish();
  ASSERT_TRUE(spool.has_value());
  EXPECT_FALSE(w->write("more").has_value());
  auto reader = spool->into_reader();
  ASSERT_TRUE(reader.has_value());
  std::string packed = read_back(*reader, reader->len());
  EXPECT_LT(packed.size(), text.size() / 4);
  std::string out(text.size(), '\0');
  size_t n = ZSTD_decompress(out.data(), out.size(), packed.data(), packed.size());
  ASSERT_FALSE(ZSTD_isError(n));
  EXPECT_EQ(out.substr(0, n), text);
}

}  // namespace
}  // namespace velk
