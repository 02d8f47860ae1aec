#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velk::text {

// Word character: a letter, a number (Nd, Nl, No) or an ASCII alphanumeric.
bool is_word_char(char32_t c);
// One of the six ideograph / syllable ranges cut into two-character tokens.
bool is_cjk(char32_t c);
// Lower-case mapping without context (capital sigma always becomes σ).
void append_lower(std::string& out, char32_t c);

// Lower-cased word tokens in text order: maximal runs of word characters,
// runs of CJK characters split into overlapping two-character tokens.
std::vector<std::string> tokenize(std::string_view text);

// Appends the tokens of one non-empty segment (all CJK or all not).
void emit_segment_tokens(std::u32string_view segment, bool cjk, std::string& scratch, std::vector<std::string>& out);

}  // namespace velk::text
