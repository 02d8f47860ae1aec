#include <algorithm>

#include <fmt/format.h>
#include <utf8proc.h>

#include "core/text.h"
#include "query/exec/functions/functions_internal.h"

namespace velk::exec::expr::detail {

namespace {

using Args = std::span<const RuntimeValue>;
using R = EvalResult<RuntimeValue>;

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ---- case mapping ----

void append_upper(std::string& out, char32_t c) {
  auto cp = static_cast<utf8proc_int32_t>(c);
  if (utf8proc_category(cp) == UTF8PROC_CATEGORY_LL) {
    // Lower-case letters whose folding is several characters (the sharp s,
    // the fi ligature) upper-case to the upper forms of those characters.
    utf8proc_int32_t buf[8];
    int last = 0;
    auto n = utf8proc_decompose_char(cp, buf, 8, UTF8PROC_CASEFOLD, &last);
    if (n > 1 && n <= 8) {
      for (int i = 0; i < n; ++i) text::append_utf8(out, static_cast<char32_t>(utf8proc_toupper(buf[i])));
      return;
    }
  }
  text::append_utf8(out, static_cast<char32_t>(utf8proc_toupper(cp)));
}

bool is_cased(char32_t c) {
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT;
}

bool is_case_ignorable(char32_t c) {
  switch (c) {
    case '\'': case '.': case ':': case '^': case '`': case 0xb7: case 0x2018: case 0x2019: case 0x2024: case 0x2027:
      return true;
    default: break;
  }
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME || cat == UTF8PROC_CATEGORY_CF ||
         cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_SK;
}

// Capital sigma at the end of a word (a cased letter before it, none after,
// case-ignorable characters skipped) lower-cases to the final form.
bool final_sigma(const std::u32string& s, size_t i) {
  size_t j = i;
  bool before = false;
  while (j > 0) {
    --j;
    if (is_case_ignorable(s[j])) continue;
    before = is_cased(s[j]);
    break;
  }
  if (!before) return false;
  for (size_t k = i + 1; k < s.size(); ++k) {
    if (is_case_ignorable(s[k])) continue;
    return !is_cased(s[k]);
  }
  return true;
}

std::string to_upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  if (is_ascii(s)) {
    for (char c : s) out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
    return out;
  }
  size_t i = 0;
  while (i < s.size()) append_upper(out, text::next_code_point(s, i));
  return out;
}

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  if (is_ascii(s)) {
    for (char c : s) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    return out;
  }
  std::u32string cps = decode(s);
  for (size_t i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i];
    if (c == 0x3a3) {
      text::append_utf8(out, final_sigma(cps, i) ? 0x3c2 : 0x3c3);
    } else if (c == 0x130) {
      // Capital I with dot keeps its dot: the one unconditional multi-character lower mapping.
      out += "i\xcc\x87";
    } else {
      text::append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

// ---- left / right / substring ----

R left_right(std::string_view name, Args a, Span span) {
  const bool left = name == "left";
  const std::string_view label = left ? "left(string, length)" : "right(string, length)";
  auto shape = [&] { return std::unexpected(error(fmt::format("{} expects a string and an integer", label), span)); };
  if (a.size() != 2) return shape();
  if (a[0].is_null()) return RuntimeValue::null();
  if (!a[0].as_string()) return shape();
  if (a[1].is_null()) return RuntimeValue::null();
  auto* n = a[1].as_integer();
  if (!n) return std::unexpected(error(fmt::format("{} expects an integer, got {}", label, a[1].type_name()), span));
  if (*n < 0) return std::unexpected(error(fmt::format("{}: length must be non-negative", label), span));
  std::u32string cps = decode(*a[0].as_string());
  size_t take = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(*n), cps.size()));
  std::u32string_view v(cps);
  return RuntimeValue::string(encode(left ? v.substr(0, take) : v.substr(cps.size() - take)));
}

R fn_substring(std::string_view, Args a, Span span) {
  constexpr std::string_view label = "substring(string, start[, length])";
  auto shape = [&] { return std::unexpected(error(fmt::format("{} expects a string and integer offsets", label), span)); };
  if (a.empty()) return shape();
  if ((a.size() != 2 && a.size() != 3) || !a[0].as_string()) {
    if (a[0].is_null()) return RuntimeValue::null();
    return shape();
  }
  auto int_arg = [&](const RuntimeValue& v, std::string_view what) -> EvalResult<std::optional<int64_t>> {
    if (v.is_null()) return std::optional<int64_t>();
    auto* i = v.as_integer();
    if (!i) return std::unexpected(error(fmt::format("{} expects an integer, got {}", label, v.type_name()), span));
    if (*i < 0) return std::unexpected(error(fmt::format("{}: {} must be non-negative", label, what), span));
    return std::optional<int64_t>(*i);
  };
  auto start = VELK_TRY(int_arg(a[1], "start"));
  if (!start) return RuntimeValue::null();
  std::u32string cps = decode(*a[0].as_string());
  const uint64_t c = cps.size();
  const uint64_t s = std::min<uint64_t>(static_cast<uint64_t>(*start), c);
  uint64_t e = c;
  if (a.size() == 3) {
    auto len = VELK_TRY(int_arg(a[2], "length"));
    if (!len) return RuntimeValue::null();
    e = std::min<uint64_t>(s + static_cast<uint64_t>(*len), c);  // both below 2^63: no overflow
  }
  return RuntimeValue::string(encode(std::u32string_view(cps).substr(s, e - s)));
}

// ---- replace / split ----

R fn_replace(std::string_view, Args a, Span span) {
  auto shape = [&] { return std::unexpected(error("replace(string, search, replacement) expects three strings", span)); };
  if (a.size() != 3) return shape();
  for (const auto& v : a) {
    if (v.is_null()) return RuntimeValue::null();
  }
  if (!a[0].as_string() || !a[1].as_string() || !a[2].as_string()) return shape();
  const std::string &s = *a[0].as_string(), &search = *a[1].as_string(), &repl = *a[2].as_string();
  std::string out;
  if (search.size() == 1 && repl.size() == 1) {
    out = s;
    std::replace(out.begin(), out.end(), search[0], repl[0]);
    return RuntimeValue::string(std::move(out));
  }
  if (search.empty()) {
    // Insert before every character and once at the end.
    size_t i = 0;
    while (i < s.size()) {
      size_t j = i;
      text::next_code_point(s, j);
      out += repl;
      out.append(s, i, j - i);
      i = j;
    }
    out += repl;
    return RuntimeValue::string(std::move(out));
  }
  size_t pos = 0;
  for (;;) {
    size_t hit = s.find(search, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out += repl;
    pos = hit + search.size();
  }
  out.append(s, pos);
  return RuntimeValue::string(std::move(out));
}

R fn_split(std::string_view, Args a, Span span) {
  auto shape = [&] { return std::unexpected(error("split(string, delimiter) expects two strings", span)); };
  if (a.size() != 2) return shape();
  if (a[0].is_null() || a[1].is_null()) return RuntimeValue::null();
  if (!a[0].as_string() || !a[1].as_string()) return shape();
  const std::string &s = *a[0].as_string(), &d = *a[1].as_string();
  std::vector<RuntimeValue> out;
  if (d.empty()) {
    size_t i = 0;
    while (i < s.size()) {
      size_t j = i;
      text::next_code_point(s, j);
      out.push_back(RuntimeValue::string(s.substr(i, j - i)));
      i = j;
    }
    return RuntimeValue::list(std::move(out));
  }
  size_t pos = 0;
  for (;;) {
    size_t hit = s.find(d, pos);
    if (hit == std::string::npos) break;
    out.push_back(RuntimeValue::string(s.substr(pos, hit - pos)));
    pos = hit + d.size();
  }
  out.push_back(RuntimeValue::string(s.substr(pos)));
  return RuntimeValue::list(std::move(out));
}

// ---- one-argument string functions ----

template <bool L, bool Rt>
R fn_trim(std::string_view name, Args a, Span span) {
  if (!is_arity1(a)) return std::unexpected(arity1_error(name, span));
  auto* s = a[0].as_string();
  if (!s) return RuntimeValue::null();
  return RuntimeValue::string(std::string(trim_white(*s, L, Rt)));
}

R fn_toupper(std::string_view name, Args a, Span span) {
  if (!is_arity1(a)) return std::unexpected(arity1_error(name, span));
  auto* s = a[0].as_string();
  return s ? RuntimeValue::string(to_upper(*s)) : RuntimeValue::null();
}

R fn_tolower(std::string_view name, Args a, Span span) {
  if (!is_arity1(a)) return std::unexpected(arity1_error(name, span));
  auto* s = a[0].as_string();
  return s ? RuntimeValue::string(to_lower(*s)) : RuntimeValue::null();
}

R fn_reverse(std::string_view name, Args a, Span span) {
  if (!is_arity1(a)) return std::unexpected(arity1_error(name, span));
  if (auto* s = a[0].as_string()) {
    std::u32string cps = decode(*s);
    std::reverse(cps.begin(), cps.end());
    return RuntimeValue::string(encode(cps));
  }
  if (auto* l = a[0].as_list()) return RuntimeValue::list(std::vector<RuntimeValue>(l->rbegin(), l->rend()));
  return RuntimeValue::null();
}

constexpr FunctionEntry kEntries[] = {
    {"left", left_right},
    {"right", left_right},
    {"substring", fn_substring},
    {"replace", fn_replace},
    {"split", fn_split},
    {"trim", fn_trim<true, true>},
    {"ltrim", fn_trim<true, false>},
    {"rtrim", fn_trim<false, true>},
    {"toupper", fn_toupper},
    {"tolower", fn_tolower},
    {"reverse", fn_reverse},
};

}  // namespace

std::span<const FunctionEntry> string_functions() { return kEntries; }

}  // namespace velk::exec::expr::detail
