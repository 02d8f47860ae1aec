#include "storage/text/phrase_match.h"

#include <algorithm>

#include "core/result.h"

namespace velk::text {

PhraseSet PhraseSet::build(std::span<const std::vector<std::string>> phrases) {
  PhraseSet set;
  set.phrases = phrases;
  set.failure.reserve(phrases.size());
  for (const auto& p : phrases) {
    std::vector<size_t> f(p.size(), 0);
    size_t k = 0;
    for (size_t j = 1; j < p.size(); ++j) {
      while (k > 0 && p[j] != p[k]) k = f[k - 1];
      if (p[j] == p[k]) ++k;
      f[j] = k;
    }
    set.failure.push_back(std::move(f));
  }
  return set;
}

MultiListCursor::MultiListCursor(const PhraseSet& set)
    : positions_(set.phrases.size(), 0), matched_(set.phrases.size(), false), set_(&set) {
  VELK_ASSERT(set.failure.size() == set.phrases.size(), "one failure table per phrase");
  for (size_t i = 0; i < set.phrases.size(); ++i) matched_[i] = set.phrases[i].empty();
}

const PhraseSet& MultiListCursor::seek(std::string_view token) {
  const auto& phrases = set_->phrases;
  for (size_t i = 0; i < phrases.size(); ++i) {
    if (matched_[i]) continue;
    const auto& p = phrases[i];
    const auto& f = set_->failure[i];
    const size_t n = p.size();
    size_t pos = positions_[i];
    while (pos != 0 && p[pos] != token) {
      VELK_ASSERT(f[pos - 1] < n, "failure entry beyond the phrase");
      pos = f[pos - 1];
    }
    if (p[pos] == token) ++pos;
    if (pos == n) {
      matched_[i] = true;
      pos = f[n - 1];
    }
    positions_[i] = pos;
  }
  return *set_;
}

bool MultiListCursor::all_matched() const {
  return std::all_of(matched_.begin(), matched_.end(), [](bool b) { return b; });
}

}  // namespace velk::text
