#include "storage/store/url.h"

#include <algorithm>

#include "core/text.h"

namespace velk::url {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_val(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

enum class Set { C0, Query, Path, Userinfo };

bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  if (set == Set::C0) return false;
  bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == Set::Query) return query;
  bool path = query || c == '?' || c == '`' || c == '{' || c == '}';
  if (set == Set::Path) return path;
  return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
}

void encode_into(std::string& out, std::string_view s, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
}

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_single_dot(std::string_view s) {
  if (s == ".") return true;
  return s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] == 'e' || s[2] == 'E');
}

bool is_double_dot(std::string_view s) {
  std::string low(s);
  std::transform(low.begin(), low.end(), low.begin(), [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c); });
  return low == ".." || low == ".%2e" || low == "%2e." || low == "%2e%2e";
}

bool valid_ipv6(std::string_view s) {
  // Hex groups separated by ":", at most one "::", an optional dotted IPv4 tail.
  if (s.empty()) return false;
  size_t double_colon = s.find("::");
  if (double_colon != std::string_view::npos && s.find("::", double_colon + 1) != std::string_view::npos) return false;
  int groups = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ':') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && s[j] != ':') ++j;
    auto g = s.substr(i, j - i);
    if (g.find('.') != std::string_view::npos) {
      if (j != s.size()) return false;
      for (char c : g)
        if (!is_digit(c) && c != '.') return false;
      groups += 2;
    } else {
      if (g.size() > 4) return false;
      for (char c : g)
        if (!is_hex(c)) return false;
      ++groups;
    }
    i = j;
  }
  return double_colon != std::string_view::npos ? groups < 8 : groups == 8;
}

}  // namespace

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_val(s[i + 1]) * 16 + hex_val(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

Result<Url, std::string> parse(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, and so does every tab or
  // newline inside.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);

  Url u;
  size_t colon = input.find(':');
  if (colon == std::string::npos || colon == 0 || !is_alpha(input[0]))
    return std::unexpected(std::string("relative URL without a base"));
  for (size_t i = 0; i < colon; ++i) {
    char c = input[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
      return std::unexpected(std::string("relative URL without a base"));
    u.scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c));
  }
  if (is_special(u.scheme)) return std::unexpected(std::string("unsupported scheme"));
  std::string_view rest = std::string_view(input).substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::unexpected(std::string("URL has no authority"));
  rest.remove_prefix(2);

  // Fragment and query first: neither may hold part of the authority or path.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    std::string frag;
    encode_into(frag, rest.substr(hash + 1), Set::C0);
    u.fragment = std::move(frag);
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    std::string query;
    encode_into(query, rest.substr(q + 1), Set::Query);
    u.query = std::move(query);
    rest = rest.substr(0, q);
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  bool has_userinfo = false;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    has_userinfo = true;
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto c = info.find(':');
    encode_into(u.username, info.substr(0, c), Set::Userinfo);
    if (c != std::string_view::npos) encode_into(u.password, info.substr(c + 1), Set::Userinfo);
  }
  std::string_view host = authority;
  bool has_port = false;
  size_t close = authority.rfind(']');
  size_t port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos && (close == std::string_view::npos || port_colon > close)) {
    has_port = true;
    host = authority.substr(0, port_colon);
    std::string_view port = authority.substr(port_colon + 1);
    if (!port.empty()) {
      uint32_t v = 0;
      for (char c : port) {
        if (!is_digit(c)) return std::unexpected(std::string("invalid port number"));
        v = v * 10 + static_cast<uint32_t>(c - '0');
        if (v > 65535) return std::unexpected(std::string("invalid port number"));
      }
      u.port = static_cast<uint16_t>(v);
    }
  }
  if (host.empty()) {
    if (has_userinfo || has_port) return std::unexpected(std::string("empty host"));
    u.host = std::string();
  } else if (host.front() == '[') {
    if (host.back() != ']' || !valid_ipv6(host.substr(1, host.size() - 2)))
      return std::unexpected(std::string("invalid IPv6 address"));
    std::string h(host);
    std::transform(h.begin(), h.end(), h.begin(), [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c); });
    u.host = std::move(h);
  } else {
    for (char c : host)
      if (forbidden_host_char(static_cast<unsigned char>(c))) return std::unexpected(std::string("invalid domain character"));
    std::string h;
    encode_into(h, host, Set::C0);
    u.host = std::move(h);
  }

  // Path segments, with "." and ".." (also percent-encoded) resolved.
  if (!path.empty()) {
    std::vector<std::string> segs;
    path.remove_prefix(1);
    size_t start = 0;
    for (;;) {
      size_t end = path.find('/', start);
      bool last = end == std::string_view::npos;
      std::string_view seg = path.substr(start, last ? std::string_view::npos : end - start);
      if (is_double_dot(seg)) {
        if (!segs.empty()) segs.pop_back();
        if (last) segs.emplace_back();
      } else if (is_single_dot(seg)) {
        if (last) segs.emplace_back();
      } else {
        std::string enc;
        encode_into(enc, seg, Set::Path);
        segs.push_back(std::move(enc));
      }
      if (last) break;
      start = end + 1;
    }
    for (auto& s : segs) {
      u.path.push_back('/');
      u.path += s;
    }
  }
  return u;
}

std::string redact_user_info(std::string_view text) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    size_t start = sep + 3;
    // The authority ends where a path, query or fragment starts, and in a
    // message also where the quoted URL does.
    size_t end = text.find_first_of("/?#'\"`<> \t\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    auto at = text.substr(start, end - start).rfind('@');
    out.append(text.substr(pos, start - pos));
    pos = start;
    if (at != std::string_view::npos) {
      out += "***";
      pos = start + at;
    }
  }
  out.append(text.substr(pos));
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  auto decode = [](std::string_view s) {
    std::string plus(s);
    std::replace(plus.begin(), plus.end(), '+', ' ');
    std::string bytes = percent_decode(plus);
    if (text::is_valid_utf8(bytes)) return bytes;
    std::string fixed;
    for (size_t i = 0; i < bytes.size();) text::append_utf8(fixed, text::next_code_point(bytes, i));
    return fixed;
  };
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    out.emplace_back(decode(name), decode(value));
  }
  return out;
}

}  // namespace velk::url
