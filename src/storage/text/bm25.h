#pragma once

#include <algorithm>
#include <cstdint>

// The one BM25 weight every scorer uses (k1 = 1.5, b = 0.75), evaluated in a
// fixed order so that every scorer produces bit-identical sums.
namespace velk::text {

// ln((N - df + 0.5) / (df + 0.5) + 1): positive even for a term in every document.
double bm25_idf(uint64_t doc_count, uint64_t doc_freq);

// tf * 2.5 * idf / ((dl / max(avgdl, 1) * 0.75 + 0.25) * 1.5 + tf); 0 for tf = 0.
// Inline because posting walks call it per posting; the build never contracts
// floating-point operations, so every caller gets the same bits.
inline double bm25_term_score(uint64_t tf, uint64_t doc_len, double avg_doc_len, double idf) {
  if (tf == 0) return 0.0;
  const double f = static_cast<double>(tf);
  const double numerator = f * 2.5 * idf;
  const double denominator = ((static_cast<double>(doc_len) / std::max(avg_doc_len, 1.0)) * 0.75 + 0.25) * 1.5 + f;
  return numerator / denominator;
}

}  // namespace velk::text
