#include "storage/text/fallback_scan.h"

#include <algorithm>
#include <limits>

#include "core/byte_codec.h"
#include "core/runtime/runtime.h"
#include "storage/record/value.h"
#include "storage/text/phrase_match.h"
#include "storage/text/tokenize.h"

namespace velk::text {

namespace {

constexpr uint32_t kDeadlineEveryTokens = 4096;

}  // namespace

bool CountedTerms::contains(std::string_view token) const {
  // A query names few terms: comparing lengths first rejects most tokens
  // before any byte is compared.
  constexpr size_t kLinearTerms = 16;
  if (terms.size() <= kLinearTerms) {
    for (const auto& term : terms) {
      if (term.size() == token.size() && !token.empty() && term.back() == token.back() &&
          std::string_view(term) == token) {
        return true;
      }
    }
  } else if (std::binary_search(terms.begin(), terms.end(), token, std::less<>())) {
    return true;
  }
  for (const auto& prefix : prefixes) {
    if (token.starts_with(prefix)) return true;
  }
  return false;
}

StorageResult<std::optional<FallbackDocumentTerms>> exact_fallback_scan(const PropertyMap& properties,
                                                                        std::span<const std::string> text_properties,
                                                                        uint64_t max_document_bytes,
                                                                        const PhraseSet& phrases,
                                                                        const runtime::QueryContext* ctx,
                                                                        const CountedTerms* counted) {
  uint64_t bytes = 0;
  bool any = false;
  for (const auto& name : text_properties) {
    const Value* v = properties.get(name);
    const std::string* s = v ? v->as_str() : nullptr;
    if (!s) continue;
    any = true;
    bytes = byte_codec::saturating_add(bytes, s->size());
  }
  if (!any) return std::optional<FallbackDocumentTerms>();
  if (bytes > max_document_bytes) {
    return std::unexpected(StorageError(
        StorageError::SearchDocumentLimitExceeded{"exact full-text fallback", bytes, max_document_bytes}));
  }

  FallbackDocumentTerms out;
  MultiListCursor cursor(phrases);
  uint32_t since_check = 0;
  bool timed_out = false;
  std::string scratch;
  std::u32string run;
  const TokenFn on_token = [&](std::string_view token) {
    if (++since_check == kDeadlineEveryTokens) {
      since_check = 0;
      if (ctx && ctx->deadline_passed()) timed_out = true;
    }
    if (timed_out) return;
    cursor.seek(token);
    if (counted && !counted->contains(token)) return;
    auto it = out.term_frequencies.find(token);
    if (it == out.term_frequencies.end()) {
      out.term_frequencies.emplace(std::string(token), 1);
    } else if (it->second != std::numeric_limits<uint32_t>::max()) {
      ++it->second;
    }
  };
  for (const auto& name : text_properties) {
    const Value* v = properties.get(name);
    const std::string* s = v ? v->as_str() : nullptr;
    if (!s) continue;
    out.token_count = byte_codec::saturating_add(out.token_count, for_each_token(*s, scratch, run, on_token));
    if (timed_out) return std::unexpected(StorageError::timeout());
  }
  out.phrases_matched = cursor.all_matched();
  return std::optional<FallbackDocumentTerms>(std::move(out));
}

}  // namespace velk::text
