#include "storage/text/query_terms.h"

#include "core/text.h"
#include "storage/text/tokenize.h"

namespace velk::text {

void collect_terms(std::set<std::string>& terms, std::set<std::string>& prefixes, std::string& word, bool prefix_mark) {
  if (word.empty()) return;
  auto tokens = tokenize(word);
  for (size_t i = 0; i < tokens.size(); ++i) {
    const bool last = i + 1 == tokens.size();
    (prefix_mark && last ? prefixes : terms).insert(std::move(tokens[i]));
  }
  word.clear();
}

TextQueryTerms text_query_terms(std::string_view query) {
  TextQueryTerms out;
  std::set<std::string> terms;
  std::set<std::string> prefixes;
  std::string word;
  bool inside = false;
  size_t start = 0;
  auto piece_done = [&](std::string_view piece) {
    if (inside) {
      auto tokens = tokenize(piece);
      if (!tokens.empty()) out.phrases.push_back(std::move(tokens));
      return;
    }
    size_t i = 0;
    while (i < piece.size()) {
      const size_t at = i;
      char32_t c = next_code_point(piece, i);
      if (is_word_char(c)) {
        word.append(piece.substr(at, i - at));
      } else {
        collect_terms(terms, prefixes, word, c == U'*');
      }
    }
    collect_terms(terms, prefixes, word, false);
  };
  for (size_t i = 0; i <= query.size(); ++i) {
    if (i == query.size() || query[i] == '"') {
      piece_done(query.substr(start, i - start));
      inside = !inside;
      start = i + 1;
    }
  }
  out.terms.assign(terms.begin(), terms.end());
  out.prefixes.assign(prefixes.begin(), prefixes.end());
  return out;
}

}  // namespace velk::text
