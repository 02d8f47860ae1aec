#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// One tokeniser for every index build and every query: they must agree token
// for token, so the character classes and case mappings come from one set of
// Unicode tables (ICU's, Unicode 15.0) and nothing is normalised.
namespace velk::text {

// Word character: an ASCII letter or digit, or a character that is
// Alphabetic or of category Nd, Nl or No.
bool is_word_char(char32_t c);
// One of the six ideograph / syllable ranges cut into two-character tokens.
bool is_cjk(char32_t c);
// Lower-case mapping without context (capital sigma always becomes σ).
void append_lower(std::string& out, char32_t c);

// Calls `fn` for every segment of `text` in order: the maximal parts of each
// run of word characters that are all CJK or all not. `run` is scratch.
using SegmentFn = std::function<void(std::u32string_view segment, bool cjk)>;
void for_each_segment(std::string_view text, std::u32string& run, const SegmentFn& fn);

// Lower-cased word tokens in text order: maximal runs of word characters,
// runs of CJK characters split into overlapping two-character tokens.
std::vector<std::string> tokenize(std::string_view text);

// Streams the tokens of one non-empty segment to `fn` without building a
// list; returns how many it emitted (one for a non-CJK segment or a single
// CJK character, n - 1 for n >= 2 CJK characters).
using TokenFn = std::function<void(std::string_view token)>;
size_t scan_segment_tokens(std::u32string_view segment, bool cjk, std::string& scratch, const TokenFn& fn);

// Streams the tokens of `text` to `fn`, exactly those `tokenize` lists, and
// returns their number; runs of ASCII letters and digits skip decoding.
// `scratch` and `run` are reused between calls.
size_t for_each_token(std::string_view text, std::string& scratch, std::u32string& run, const TokenFn& fn);

}  // namespace velk::text
