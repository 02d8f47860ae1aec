#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "storage/storage_error.h"

namespace velk {
class PropertyMap;
namespace runtime {
struct QueryContext;
}
}  // namespace velk

namespace velk::text {

struct PhraseSet;

// What BM25 needs of one node that no index object covers.
struct FallbackDocumentTerms {
  // Every distinct token of the node's text, counts saturating at 2^32 - 1.
  std::map<std::string, uint32_t, std::less<>> term_frequencies;
  uint64_t token_count = 0;
  // Every phrase of the query occurs as consecutive tokens (true without phrases).
  bool phrases_matched = true;
};

// The terms a caller needs counted: exactly `terms` (ascending) and every
// term that starts with one of `prefixes`.
struct CountedTerms {
  std::span<const std::string> terms;
  std::span<const std::string> prefixes;
  bool contains(std::string_view token) const;
};

// Tokenises the node's string properties named in `text_properties`, in that
// order, as one token stream (a phrase may span two properties). Nothing when
// none of them holds a string. Refuses a document above `max_document_bytes`
// before tokenising; tests the query deadline once per 4,096 tokens. With
// `counted`, only its terms enter `term_frequencies` (the token count and
// the phrases still see every token).
StorageResult<std::optional<FallbackDocumentTerms>> exact_fallback_scan(const PropertyMap& properties,
                                                                        std::span<const std::string> text_properties,
                                                                        uint64_t max_document_bytes,
                                                                        const PhraseSet& phrases,
                                                                        const runtime::QueryContext* ctx,
                                                                        const CountedTerms* counted = nullptr);

}  // namespace velk::text
