#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velk::test {

// An emulator endpoint: the environment variable, else the line of the file
// that scripts/services.sh writes.
inline std::optional<std::string> service_endpoint(const std::string& name) {
  if (const char* v = std::getenv(name.c_str()); v && *v) return std::string(v);
  std::ifstream in(std::filesystem::path(VELK_SOURCE_DIR) / "build" / "services.env");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name + "=") && line.size() > name.size() + 1) return line.substr(name.size() + 1);
  }
  return std::nullopt;
}

// A root under which one test's objects live, unique across runs that
// share an emulator.
inline std::string unique_root(const std::string& tag) {
  static std::atomic<int> counter{0};
  static const uint32_t salt = std::random_device{}();
  return fmt::format("t-{}-{:08x}-{}-{}", ::getpid(), salt, counter++, tag);
}

// `n` random hexadecimal digits: text that compresses little, so that a
// table of it is about as large as the text.
inline std::string random_hex(std::mt19937_64& rng, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(n, ' ');
  for (char& c : out) c = kHex[rng() % 16];
  return out;
}

// Sets (or, for nullopt, unsets) environment variables and puts the old
// values back when it goes out of scope.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      set(name, value);
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set(it->first, it->second);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void set(const char* name, const std::optional<std::string>& v) {
    if (v)
      ::setenv(name, v->c_str(), 1);
    else
      ::unsetenv(name);
  }
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

}  // namespace velk::test
