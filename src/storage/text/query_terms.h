#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velk::text {

// A parsed full-text query. `terms` and `prefixes` are distinct and in byte
// order; `phrases` keep query order and their tokens text order.
struct TextQueryTerms {
  std::vector<std::string> terms;
  std::vector<std::vector<std::string>> phrases;
  std::vector<std::string> prefixes;

  bool operator==(const TextQueryTerms&) const = default;
};

// Splits a query at double quotes: quoted pieces (an unclosed quote runs to
// the end) become phrases, the rest plain terms, and a word directly followed
// by `*` marks its last token as a prefix.
TextQueryTerms text_query_terms(std::string_view query);

// Tokenises one run of word characters held in `word` into the sets (the last
// token into `prefixes` when `prefix_mark`), then clears `word`.
void collect_terms(std::set<std::string>& terms, std::set<std::string>& prefixes, std::string& word, bool prefix_mark);

}  // namespace velk::text
