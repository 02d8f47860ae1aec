#include "storage/store/spool_stream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace velk {
namespace {

uint64_t file_size(int fd) {
  struct stat st;
  EXPECT_EQ(::fstat(fd, &st), 0);
  return static_cast<uint64_t>(st.st_size);
}

TEST(SpoolStream, WriteRewindTruncateAndHandOff) {
  SpoolStream never;
  EXPECT_FALSE(never.created());
  auto empty = never.into_reader();
  ASSERT_TRUE(empty);
  EXPECT_GE(empty->fd(), 0);
  EXPECT_EQ(file_size(empty->fd()), 0u);

  SpoolStream s;
  ASSERT_TRUE(s.write_all(std::string_view("0123456789")));
  ASSERT_TRUE(s.rewind());
  EXPECT_EQ(s.len(), 10u);
  std::vector<uint8_t> back(10);
  ASSERT_TRUE(s.read_exact(back));
  EXPECT_EQ(std::string(back.begin(), back.end()), "0123456789");
  std::vector<uint8_t> more(1);
  EXPECT_FALSE(s.read_exact(more));  // past the end
  std::vector<uint8_t> mid(3);
  ASSERT_TRUE(s.read_at(4, mid));
  EXPECT_EQ(std::string(mid.begin(), mid.end()), "456");

  ASSERT_TRUE(s.truncate());
  EXPECT_EQ(s.len(), 0u);
  // Larger than the write buffer, so both paths of a write are taken.
  const std::string big(200000, 'x');
  ASSERT_TRUE(s.write_all(std::string_view("ab")));
  ASSERT_TRUE(s.write_all(big));
  auto f = s.into_reader();
  ASSERT_TRUE(f);
  EXPECT_EQ(file_size(f->fd()), 200002u);
  EXPECT_FALSE(s.created());
}

TEST(SpoolStream, EmptySpoolDirMeansTheTemporaryDirectory) {
  const char* old = std::getenv("VELKDB_SPOOL_DIR");
  const std::string saved = old ? old : "";
  ::setenv("VELKDB_SPOOL_DIR", "", 1);
  std::error_code ec;
  EXPECT_EQ(SpoolStream::directory(), std::filesystem::temp_directory_path(ec));
  ::setenv("VELKDB_SPOOL_DIR", "/nonexistent-velk-spool", 1);
  SpoolStream s;
  EXPECT_FALSE(s.write_all(std::string_view("x")));  // no fallback once the variable is set
  if (old) ::setenv("VELKDB_SPOOL_DIR", saved.c_str(), 1);
  else ::unsetenv("VELKDB_SPOOL_DIR");
}

}  // namespace
}  // namespace velk
