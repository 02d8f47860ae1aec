#include "storage/text/tokenize.h"

#include <utf8proc.h>

#include "core/text.h"

namespace velk::text {

bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c < 0xaa) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    // Spacing vowel signs and the like are alphabetic; non-spacing marks
    // (accents written separately) separate words.
    case UTF8PROC_CATEGORY_MC:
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
  if (c == 0x130) {  // capital I with dot above keeps its dot
    out += "i\xcc\x87";
    return;
  }
  append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
}

void emit_segment_tokens(std::u32string_view seg, bool cjk, std::string& scratch, std::vector<std::string>& out) {
  if (!cjk || seg.size() == 1) {
    scratch.clear();
    for (char32_t c : seg) append_lower(scratch, c);
    out.push_back(scratch);
    return;
  }
  for (size_t i = 0; i + 1 < seg.size(); ++i) {
    scratch.clear();
    append_lower(scratch, seg[i]);
    append_lower(scratch, seg[i + 1]);
    out.push_back(scratch);
  }
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  std::string scratch;
  std::u32string run;
  auto flush_run = [&] {
    if (run.empty()) return;
    size_t start = 0;
    bool flag = is_cjk(run[0]);
    for (size_t i = 1; i < run.size(); ++i) {
      bool f = is_cjk(run[i]);
      if (f != flag) {
        emit_segment_tokens(std::u32string_view(run).substr(start, i - start), flag, scratch, out);
        start = i;
        flag = f;
      }
    }
    emit_segment_tokens(std::u32string_view(run).substr(start), flag, scratch, out);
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
  return out;
}

}  // namespace velk::text
