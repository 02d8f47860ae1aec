#include "storage/text/bm25.h"

#include <algorithm>
#include <cmath>

namespace velk::text {

double bm25_idf(uint64_t doc_count, uint64_t doc_freq) {
  const double n = static_cast<double>(doc_count);
  const double df = static_cast<double>(doc_freq);
  return std::log((n - df + 0.5) / (df + 0.5) + 1.0);
}

double bm25_term_score(uint64_t tf, uint64_t doc_len, double avg_doc_len, double idf) {
  if (tf == 0) return 0.0;
  const double f = static_cast<double>(tf);
  const double numerator = f * 2.5 * idf;
  const double denominator = ((static_cast<double>(doc_len) / std::max(avg_doc_len, 1.0)) * 0.75 + 0.25) * 1.5 + f;
  return numerator / denominator;
}

}  // namespace velk::text
