#include "core/env.h"
#include "core/env_version.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/text.h"

namespace velk::env {

namespace {

// Unicode White_Space, as a trim of the value should treat it.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_impl(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t i = begin;
    if (!is_white_space(text::next_code_point(s, i))) break;
    begin = i;
  }
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    if (!is_white_space(text::next_code_point(s, i))) end = i;
  }
  return s.substr(begin, end - begin);
}

bool ascii_iequals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view trim(std::string_view text) { return trim_impl(text); }

std::optional<std::string> get(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::optional<uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

uint64_t u64_or(const std::optional<std::string>& value, uint64_t def) {
  if (!value) return def;
  return parse_u64(*value).value_or(def);
}

bool is_switch_on(const std::optional<std::string>& value) {
  if (!value) return false;
  // Only ASCII letters can lower-case into one of the accepted words.
  const std::string_view t = trim_impl(*value);
  return t == "1" || ascii_iequals(t, "on") || ascii_iequals(t, "yes") || ascii_iequals(t, "true");
}

bool is_switch_default_on(const std::optional<std::string>& value) { return !value || *value != "0"; }

bool is_exactly_one(const std::optional<std::string>& value) { return value && *value == "1"; }

uint64_t read_u64(const std::string& name, uint64_t def) { return u64_or(get(name), def); }
bool switch_on(const std::string& name) { return is_switch_on(get(name)); }
bool switch_default_on(const std::string& name) { return is_switch_default_on(get(name)); }
bool exactly_one(const std::string& name) { return is_exactly_one(get(name)); }

uint64_t environment_version() {
  // Per thread, as getenv itself reads `environ` without a lock.
  thread_local std::vector<char*> seen;
  thread_local char** seen_base = nullptr;
  thread_local uint64_t version = 0;
  char** const now = environ;
  bool same = version != 0 && now == seen_base;
  if (same) {
    size_t i = 0;
    for (; now != nullptr && now[i] != nullptr; ++i) {
      if (i >= seen.size() || now[i] != seen[i]) {
        same = false;
        break;
      }
    }
    same = same && i == seen.size();
  }
  if (same) return version;
  seen.clear();
  for (size_t i = 0; now != nullptr && now[i] != nullptr; ++i) seen.push_back(now[i]);
  seen_base = now;
  return ++version;
}

}  // namespace velk::env
