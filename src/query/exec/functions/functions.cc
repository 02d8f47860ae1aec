#include "query/exec/functions/functions.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "core/text.h"
#include "query/exec/functions/functions_internal.h"

namespace velk::exec::expr {

namespace detail {

EvalError error(std::string message, Span span) { return EvalError{std::move(message), span}; }

EvalError arity1_error(std::string_view name, Span span) {
  return EvalError{fmt::format("`{}` expects exactly 1 argument", name), span};
}

bool is_white_space(char32_t c) {
  if (c >= 0x09 && c <= 0x0d) return true;
  switch (c) {
    case 0x20: case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) out.push_back(text::next_code_point(s, i));
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) text::append_utf8(out, c);
  return out;
}

std::string_view trim_white(std::string_view s, bool left, bool right) {
  size_t b = 0, e = s.size();
  if (left) {
    while (b < e) {
      size_t j = b;
      char32_t c = text::next_code_point(s, j);
      if (!is_white_space(c)) break;
      b = j;
    }
  }
  if (right) {
    while (e > b) {
      // Step back to the start of the last code point.
      size_t j = e - 1;
      while (j > b && (static_cast<unsigned char>(s[j]) & 0xc0) == 0x80) --j;
      size_t k = j;
      char32_t c = text::next_code_point(s, k);
      if (!is_white_space(c)) break;
      e = j;
    }
  }
  return s.substr(b, e - b);
}

}  // namespace detail

namespace {

struct Registry {
  std::unordered_map<std::string_view, ScalarFn> by_name;
  Registry() {
    for (auto family : {detail::numeric_functions(), detail::string_functions(), detail::graph_functions(),
                        detail::vector_functions(), detail::temporal_functions()}) {
      for (const auto& e : family) by_name.emplace(e.name, e.fn);
    }
  }
};

const Registry& registry() {
  static const Registry r;
  return r;
}

}  // namespace

ScalarFn find_scalar_function(std::string_view lower_name) {
  const auto& m = registry().by_name;
  auto it = m.find(lower_name);
  return it == m.end() ? nullptr : it->second;
}

std::vector<std::string_view> scalar_function_names() {
  std::vector<std::string_view> names;
  for (const auto& [n, f] : registry().by_name) names.push_back(n);
  std::sort(names.begin(), names.end());
  return names;
}

EvalResult<RuntimeValue> call_scalar_function(std::string_view lower_name, std::span<const RuntimeValue> args,
                                              Span span) {
  ScalarFn fn = find_scalar_function(lower_name);
  if (!fn) return std::unexpected(detail::error(fmt::format("function `{}` is not supported in v0", lower_name), span));
  return fn(lower_name, args, span);
}

}  // namespace velk::exec::expr
