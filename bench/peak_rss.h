#pragma once

// Resident memory of the benchmark process, from /proc/self.

#include <fstream>
#include <string>

namespace velk::bench {

// Resets the peak resident size.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A /proc/self/status field in MiB.
inline double status_mib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) / 1024.0;
  return 0;
}

inline double peak_rss_mib() { return status_mib("VmHWM:"); }
inline double current_rss_mib() { return status_mib("VmRSS:"); }

}  // namespace velk::bench
