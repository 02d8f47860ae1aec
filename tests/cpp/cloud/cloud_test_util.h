#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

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

}  // namespace velk::test
