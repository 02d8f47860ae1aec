#pragma once

#include <cstdint>

// The one BM25 weight every scorer uses (k1 = 1.5, b = 0.75), evaluated in a
// fixed order so that every scorer produces bit-identical sums.
namespace velk::text {

// ln((N - df + 0.5) / (df + 0.5) + 1): positive even for a term in every document.
double bm25_idf(uint64_t doc_count, uint64_t doc_freq);

// tf * 2.5 * idf / ((dl / max(avgdl, 1) * 0.75 + 0.25) * 1.5 + tf); 0 for tf = 0.
double bm25_term_score(uint64_t tf, uint64_t doc_len, double avg_doc_len, double idf);

}  // namespace velk::text
