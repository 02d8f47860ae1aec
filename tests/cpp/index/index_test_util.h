#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "storage/index/paged_index_builder.h"
#include "storage/storage_error.h"

namespace velk {

// Readable failures in EXPECT_EQ over errors.
inline void PrintTo(const StorageError& e, std::ostream* os) { *os << e.debug(); }

}  // namespace velk

namespace velk::test {

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A fresh directory used as the spool directory for one scope.
class SpoolDir {
 public:
  SpoolDir() : path_(make()), env_("VELKDB_SPOOL_DIR", path_.string()) {}
  ~SpoolDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  bool empty() const { return std::filesystem::is_empty(path_); }

 private:
  static std::filesystem::path make() {
    static int counter = 0;
    auto p = std::filesystem::temp_directory_path() / fmt::format("velk-index-{}-{}", ::getpid(), counter++);
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    return p;
  }
  std::filesystem::path path_;
  ScopedEnv env_;
};

// The object bytes of a finished spooled build: pages, then values.
inline std::string object_bytes(PagedIndexSpooled& s) {
  std::string out(s.total_size, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  if (!s.page_spool.read_at(0, std::span(p, s.page_len))) return {};
  if (s.value_spool && !s.value_spool->read_at(0, std::span(p + s.page_len, s.value_len))) return {};
  return out;
}

}  // namespace velk::test
