#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

namespace velk::test {

// A fresh directory under the system temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() / fmt::format("velk-store-{}-{}", ::getpid(), counter++);
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Whether two directories lie on one file system (a file can be linked
// from one into the other).
inline bool same_file_system(const TempDir& a, const TempDir& b) {
  struct stat sa {}, sb {};
  return ::stat(a.path().c_str(), &sa) == 0 && ::stat(b.path().c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

}  // namespace velk::test
