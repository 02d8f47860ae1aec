#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::text {

// Query phrases (borrowed) with one prefix-function table each.
struct PhraseSet {
  std::vector<std::vector<size_t>> failure;
  std::span<const std::vector<std::string>> phrases;

  static PhraseSet build(std::span<const std::vector<std::string>> phrases);
};

// Finds every phrase as consecutive tokens in one pass over a token stream.
class MultiListCursor {
 public:
  explicit MultiListCursor(const PhraseSet& set);

  // Advances every phrase not yet found by one token.
  const PhraseSet& seek(std::string_view token);

  const std::vector<bool>& matched() const { return matched_; }
  bool all_matched() const;

 private:
  std::vector<size_t> positions_;
  std::vector<bool> matched_;
  const PhraseSet* set_;
};

}  // namespace velk::text
