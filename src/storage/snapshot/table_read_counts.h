#pragma once

// Reads per table path of a table not yet decoded whole, so a table is
// decoded only once it is read often. Only a hint: it forgets everything
// when it grows large.

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/pmap/seeded_hash.h"

namespace velk {

class TableReadCounts {
 public:
  static constexpr size_t kMaxPaths = 65536;

  // Counts `reads` reads; true once the path has reached `after` reads.
  bool count(const std::string& path, uint64_t after, uint64_t reads = 1) {
    std::lock_guard g(mu_);
    if (counts_.size() >= kMaxPaths) counts_.clear();
    uint64_t& n = counts_[path];
    if (n == kRefused) return false;
    n = std::min(n + reads, kRefused - 1);
    if (n < after) return false;
    counts_.erase(path);
    return true;
  }
  // The path stays on the road that reads it in pieces.
  void refuse(const std::string& path) {
    std::lock_guard g(mu_);
    if (counts_.size() >= kMaxPaths) counts_.clear();
    counts_[path] = kRefused;
  }

 private:
  static constexpr uint64_t kRefused = UINT64_MAX;
  std::mutex mu_;
  std::unordered_map<std::string, uint64_t, pmap::SeededHash, std::equal_to<>> counts_;
};

}  // namespace velk
