#include "storage/text/fallback_scan.h"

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

StorageResult<std::optional<FallbackDocumentTerms>> exact_fallback_scan(const PropertyMap& properties,
                                                                        std::span<const std::string> text_properties,
                                                                        uint64_t max_document_bytes,
                                                                        const PhraseSet& phrases,
                                                                        const runtime::QueryContext* ctx) {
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
    for_each_segment(*s, run, [&](std::u32string_view seg, bool cjk) {
      if (timed_out) return;
      out.token_count = byte_codec::saturating_add(out.token_count, scan_segment_tokens(seg, cjk, scratch, on_token));
    });
    if (timed_out) return std::unexpected(StorageError::timeout());
  }
  out.phrases_matched = cursor.all_matched();
  return std::optional<FallbackDocumentTerms>(std::move(out));
}

}  // namespace velk::text
