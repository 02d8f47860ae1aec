#include "storage/text/bm25.h"

#include <algorithm>
#include <cmath>

namespace velk::text {

double bm25_idf(uint64_t doc_count, uint64_t doc_freq) {
  const double n = static_cast<double>(doc_count);
  const double df = static_cast<double>(doc_freq);
  return std::log((n - df + 0.5) / (df + 0.5) + 1.0);
}

}  // namespace velk::text
