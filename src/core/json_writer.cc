#include "core/json_writer.h"

#include <array>
#include <charconv>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/env.h"

namespace velk::json {

namespace {

// 0: copy; otherwise the letter after the backslash, or 'u' for \u00xx.
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr std::array<char, 256> kEscape = make_escape_table();

// The first byte from `i` on that needs an escape, or `n`. Text rarely
// holds one: sixteen bytes are tested at once.
size_t next_escape(const char* p, size_t i, size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1f);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                     _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
    if (const int mask = _mm_movemask_epi8(hit)) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < n; ++i) {
    if (kEscape[static_cast<unsigned char>(p[i])] != 0) return i;
  }
  return n;
}

void append_escape(unsigned char c, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char e = kEscape[c];
  if (e == 'u') {
    const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    out.append(u, 6);
  } else {
    const char esc[2] = {'\\', e};
    out.append(esc, 2);
  }
}

bool bytewise_escapes() {
  static const bool on = env::exactly_one("VELKDB_JSON_ESCAPE_BYTEWISE");
  return on;
}

}  // namespace

void write_escaped_str_bytewise(std::string_view s, std::string& out) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t run = 0;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (kEscape[c] == 0) continue;
    out.append(p + run, i - run);
    run = i + 1;
    append_escape(c, out);
  }
  out.append(p + run, n - run);
}

void write_escaped_str(std::string_view s, std::string& out) {
  if (bytewise_escapes()) return write_escaped_str_bytewise(s, out);
  const char* p = s.data();
  const size_t n = s.size();
  size_t run = 0;
  for (size_t i = next_escape(p, 0, n); i < n; i = next_escape(p, i + 1, n)) {
    out.append(p + run, i - run);
    run = i + 1;
    append_escape(static_cast<unsigned char>(p[i]), out);
  }
  out.append(p + run, n - run);
}

bool written_unescaped(std::string_view s) {
  if (bytewise_escapes()) {
    for (const char c : s) {
      if (kEscape[static_cast<unsigned char>(c)] != 0) return false;
    }
    return true;
  }
  return next_escape(s.data(), 0, s.size()) == s.size();
}

void write_str(std::string_view s, std::string& out) {
  out.push_back('"');
  write_escaped_str(s, out);
  out.push_back('"');
}

void write_u64(uint64_t v, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_i64(int64_t v, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_member_key(std::string_view key, std::string& out) {
  write_separator(out);
  write_str(key, out);
  out.push_back(':');
}

}  // namespace velk::json
