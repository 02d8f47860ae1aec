#include "core/json_writer.h"

#include <array>
#include <charconv>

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

}  // namespace

void write_escaped_str(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* p = s.data();
  const size_t n = s.size();
  size_t run = 0;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    const char e = kEscape[c];
    if (e == 0) continue;
    out.append(p + run, i - run);
    run = i + 1;
    if (e == 'u') {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, 6);
    } else {
      const char esc[2] = {'\\', e};
      out.append(esc, 2);
    }
  }
  out.append(p + run, n - run);
}

bool written_unescaped(std::string_view s) {
  for (const char c : s) {
    if (kEscape[static_cast<unsigned char>(c)] != 0) return false;
  }
  return true;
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
