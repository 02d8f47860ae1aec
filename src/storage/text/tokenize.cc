#include "storage/text/tokenize.h"

#include <type_traits>

#include <unicode/uchar.h>

#include "core/env.h"
#include "core/env_version.h"
#include "core/text.h"

namespace velk::text {

bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c < 0xaa) return false;  // nothing between ASCII and U+00AA is alphabetic or numeric
  const auto cp = static_cast<UChar32>(c);
  // Alphabetic includes the Other_Alphabetic marks (Arabic harakat, Indic
  // and Thai vowel signs), which belong inside their words.
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(cp)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_cjk(char32_t c) {
  return (c >= 0x3040 && c <= 0x30ff) || (c >= 0x3400 && c <= 0x4dbf) || (c >= 0x4e00 && c <= 0x9fff) ||
         (c >= 0xf900 && c <= 0xfaff) || (c >= 0xac00 && c <= 0xd7af) || (c >= 0x20000 && c <= 0x2a6df);
}

void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return;
  }
  if (c < 0xc0) {  // nothing below U+00C0 maps beyond ASCII
    append_utf8(out, c);
    return;
  }
  // The only unconditional full lower-case mapping that differs from the
  // simple one: capital I with dot above keeps its dot.
  if (c == 0x130) {
    out += "i\xcc\x87";
    return;
  }
  append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
}

void for_each_segment(std::string_view text, std::u32string& run, const SegmentFn& fn) {
  run.clear();
  auto flush_run = [&] {
    if (run.empty()) return;
    size_t start = 0;
    bool flag = is_cjk(run[0]);
    for (size_t i = 1; i < run.size(); ++i) {
      bool f = is_cjk(run[i]);
      if (f != flag) {
        fn(std::u32string_view(run).substr(start, i - start), flag);
        start = i;
        flag = f;
      }
    }
    fn(std::u32string_view(run).substr(start), flag);
    run.clear();
  };
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = next_code_point(text, i);
    if (is_word_char(c)) {
      run.push_back(c);
    } else {
      flush_run();
    }
  }
  flush_run();
}

namespace {

template <class F>
size_t scan_segment(std::u32string_view seg, bool cjk, std::string& scratch, F&& fn) {
  if (!cjk || seg.size() == 1) {
    scratch.clear();
    for (char32_t c : seg) append_lower(scratch, c);
    fn(std::string_view(scratch));
    return 1;
  }
  for (size_t i = 0; i + 1 < seg.size(); ++i) {
    scratch.clear();
    append_lower(scratch, seg[i]);
    append_lower(scratch, seg[i + 1]);
    fn(std::string_view(scratch));
  }
  return seg.size() - 1;
}

}  // namespace

size_t scan_segment_tokens(std::u32string_view seg, bool cjk, std::string& scratch, const TokenFn& fn) {
  return scan_segment(seg, cjk, scratch, fn);
}

namespace {

bool is_ascii_word_byte(unsigned char b) {
  return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}

// A token that is a run of ASCII letters and digits, as it stands in the
// text, not yet lower-cased: a callback taking it builds the token in place.
struct AsciiRun {
  const char* data;
  size_t size;
};

void lower_ascii_in_place(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
}

// The tokeniser itself, called with the callback's own type so that
// `tokenize` pays no indirect call per token.
template <class F>
size_t each_token(std::string_view text, std::string& scratch, std::u32string& run, F&& fn) {
  size_t count = 0;
  // Emits the CJK and non-CJK segments of the decoded run.
  auto flush_run = [&] {
    if (run.empty()) return;
    size_t start = 0;
    bool flag = is_cjk(run[0]);
    for (size_t k = 1; k < run.size(); ++k) {
      const bool f = is_cjk(run[k]);
      if (f != flag) {
        count += scan_segment(std::u32string_view(run).substr(start, k - start), flag, scratch, fn);
        start = k;
        flag = f;
      }
    }
    count += scan_segment(std::u32string_view(run).substr(start), flag, scratch, fn);
    run.clear();
  };
  run.clear();
  const size_t n = text.size();
  size_t i = 0;
  // `i` is always where a run may start: at the beginning or just past a
  // character that ends one.
  while (i < n) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (!is_ascii_word_byte(b)) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < n && is_ascii_word_byte(static_cast<unsigned char>(text[j]))) ++j;
      if (j == n || static_cast<unsigned char>(text[j]) < 0x80) {
        // A run of ASCII letters and digits alone: one token, lower-cased
        // byte by byte, without decoding.
        if constexpr (std::is_invocable_v<F&, AsciiRun>) {
          fn(AsciiRun{text.data() + i, j - i});
        } else {
          scratch.assign(text.data() + i, j - i);
          lower_ascii_in_place(scratch);
          fn(std::string_view(scratch));
        }
        ++count;
        i = j;
        continue;
      }
    }
    // The general route: decode the whole run, whatever it holds.
    while (i < n) {
      const char32_t c = next_code_point(text, i);
      if (!is_word_char(c)) break;
      run.push_back(c);
    }
    flush_run();
  }
  return count;
}

}  // namespace

size_t for_each_token(std::string_view text, std::string& scratch, std::u32string& run, const TokenFn& fn) {
  return each_token(text, scratch, run, fn);
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  // About one token per six bytes of prose: most texts grow the list once
  // or not at all.
  out.reserve(text.size() / 6 + 1);
  std::string scratch;
  std::u32string run;
  // ASCII tokens are copied once, straight into the list; off
  // (VELKDB_TOKENIZE_VIA_SCRATCH=1) they pass through the scratch string.
  if (env::per_environment([] { return env::switch_on("VELKDB_TOKENIZE_VIA_SCRATCH"); })) {
    each_token(text, scratch, run, [&](std::string_view t) { out.emplace_back(t); });
    return out;
  }
  struct InPlace {
    std::vector<std::string>& out;
    void operator()(std::string_view t) const { out.emplace_back(t); }
    void operator()(AsciiRun r) const { lower_ascii_in_place(out.emplace_back(r.data, r.size)); }
  };
  each_token(text, scratch, run, InPlace{out});
  return out;
}

}  // namespace velk::text
