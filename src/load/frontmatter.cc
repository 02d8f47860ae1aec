#include "load/frontmatter.h"

#include <yaml.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "query/exec/functions/functions_internal.h"

namespace velk::note {

namespace {

using velk::exec::expr::detail::trim_white;

bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Integer of the given base, or F64 when it does not fit in i64.
Value integer(std::string_view digits, int base, bool negative) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec == std::errc() && p == digits.data() + digits.size()) {
    if (!negative && v <= static_cast<uint64_t>(INT64_MAX)) return Value::i64(static_cast<int64_t>(v));
    if (negative && v <= static_cast<uint64_t>(INT64_MAX) + 1) return Value::i64(static_cast<int64_t>(0 - v));
  }
  double d = 0;
  if (base == 10) {
    d = std::strtod(std::string(digits).c_str(), nullptr);
  } else {
    for (char c : digits) d = d * base + (is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return Value::f64(negative ? -d : d);
}

// A decimal float text: optional sign, digits, fraction, exponent, or the
// words inf, infinity and nan in any case.
std::optional<double> decimal_float(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Overflow to infinity or underflow to zero, as a float parser rounds.
    std::string copy(s);
    d = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc() || p != s.data() + s.size()) {
    return std::nullopt;
  }
  return neg ? -d : d;
}

bool core_float_form(std::string_view s) {
  std::string_view t = s;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  if (t == ".inf" || t == ".Inf" || t == ".INF") return true;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++int_digits;
  bool dot = false;
  if (i < t.size() && t[i] == '.') {
    dot = true;
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (int_digits == 0 && !dot) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t e = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++e;
    if (e == 0) return false;
  }
  return i == t.size();
}

// Reads events one at a time; any parser error ends the load.
class Events {
 public:
  explicit Events(std::string_view text) {
    if (!yaml_parser_initialize(&parser_)) {
      failed_ = true;
      return;
    }
    initialized_ = true;
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;
  ~Events() {
    if (has_) yaml_event_delete(&ev_);
    if (initialized_) yaml_parser_delete(&parser_);
  }
  // The next event, or nothing on a parser error.
  const yaml_event_t* next() {
    if (has_) {
      yaml_event_delete(&ev_);
      has_ = false;
    }
    if (failed_ || !yaml_parser_parse(&parser_, &ev_)) {
      failed_ = true;
      return nullptr;
    }
    has_ = true;
    return &ev_;
  }
  bool failed() const { return failed_; }

 private:
  yaml_parser_t parser_{};
  bool initialized_ = false;
  yaml_event_t ev_{};
  bool has_ = false;
  bool failed_ = false;
};

struct Node {
  std::optional<Value> value;  // nothing: dropped
  bool is_string = false;
};

bool ok_event(const yaml_event_t* e) { return e != nullptr; }

// Skips the rest of a collection at level `level` whose start event was just
// read, without recursion. False on a parser error, and when the nesting
// passes kMaxYamlNesting: the parser's cost per token grows with the
// nesting of flow collections, so reading on would be quadratic.
bool skip_collection(Events& ev, int level) {
  int depth = 1;
  while (depth > 0) {
    if (level + depth > kMaxYamlNesting) return false;
    const yaml_event_t* e = ev.next();
    if (!ok_event(e)) return false;
    if (e->type == YAML_SEQUENCE_START_EVENT || e->type == YAML_MAPPING_START_EVENT) ++depth;
    if (e->type == YAML_SEQUENCE_END_EVENT || e->type == YAML_MAPPING_END_EVENT) --depth;
  }
  return true;
}

Node scalar_node(const yaml_event_t* e) {
  std::string_view text(reinterpret_cast<const char*>(e->data.scalar.value), e->data.scalar.length);
  const char* tag = reinterpret_cast<const char*>(e->data.scalar.tag);
  if (tag && std::strcmp(tag, YAML_STR_TAG) == 0) return Node{Value::str(std::string(text)), true};
  if (e->data.scalar.style != YAML_PLAIN_SCALAR_STYLE || (tag && std::strcmp(tag, "!") == 0)) {
    return Node{Value::str(std::string(text)), true};
  }
  auto v = plain_scalar_value(text);
  const bool is_string = v && v->kind() == Value::Kind::Str;
  return Node{std::move(v), is_string};
}

// One node whose first event `e` was just read; `depth` counts its level
// (the top-level mapping is level 1). Nothing on a parser error.
std::optional<Node> read_node(Events& ev, const yaml_event_t* e, int depth);

std::optional<Node> read_collection(Events& ev, bool mapping, int depth) {
  if (depth > kMaxFrontmatterDepth) {
    if (!skip_collection(ev, depth - 1)) return std::nullopt;
    return Node{};
  }
  Value::List items;
  std::vector<PropertyMap::Entry> entries;
  while (true) {
    const yaml_event_t* e = ev.next();
    if (!ok_event(e)) return std::nullopt;
    if (e->type == YAML_SEQUENCE_END_EVENT || e->type == YAML_MAPPING_END_EVENT) break;
    auto key = read_node(ev, e, depth + 1);
    if (!key) return std::nullopt;
    if (!mapping) {
      if (key->value) items.push_back(std::move(*key->value));
      continue;
    }
    const yaml_event_t* ve = ev.next();
    if (!ok_event(ve)) return std::nullopt;
    auto val = read_node(ev, ve, depth + 1);
    if (!val) return std::nullopt;
    if (key->is_string && val->value) {
      entries.emplace_back(std::move(*key->value->get_if<std::string>()), std::move(*val->value));
    }
  }
  if (!mapping) return Node{Value::list(std::move(items)), false};
  return Node{Value::map(PropertyMap::from_entries(std::move(entries))), false};
}

std::optional<Node> read_node(Events& ev, const yaml_event_t* e, int depth) {
  switch (e->type) {
    case YAML_SCALAR_EVENT:
      return scalar_node(e);
    case YAML_ALIAS_EVENT:
      return Node{};
    case YAML_SEQUENCE_START_EVENT:
      return read_collection(ev, false, depth);
    case YAML_MAPPING_START_EVENT:
      return read_collection(ev, true, depth);
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<Value> plain_scalar_value(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return std::nullopt;
  if (s == "true" || s == "True" || s == "TRUE") return Value::boolean(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value::boolean(false);
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && all_of(s.substr(2), is_oct)) return integer(s.substr(2), 8, false);
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && all_of(s.substr(2), is_hex)) return integer(s.substr(2), 16, false);
  {
    std::string_view t = s;
    bool neg = false;
    if (t[0] == '+' || t[0] == '-') {
      neg = t[0] == '-';
      t.remove_prefix(1);
    }
    if (all_of(t, is_digit)) return integer(t, 10, neg);
  }
  if (core_float_form(s)) {
    auto d = decimal_float(s);
    if (!d) return std::nullopt;
    return Value::f64(*d);
  }
  return Value::str(std::string(s));
}

FrontmatterSplit split_frontmatter(std::string_view text) {
  size_t open_len = 0;
  if (text.starts_with("---\n")) open_len = 4;
  else if (text.starts_with("---\r\n")) open_len = 5;
  if (open_len == 0) return {std::nullopt, text};
  size_t pos = open_len;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, end - pos);
    if (trim_white(line, false, true) == "---") {
      return {text.substr(open_len, pos - open_len), text.substr(end)};
    }
    pos = end;
  }
  return {std::nullopt, text};
}

std::optional<std::vector<PropertyMap::Entry>> load_frontmatter(std::string_view yaml) {
  Events ev(yaml);
  std::optional<std::vector<PropertyMap::Entry>> result;
  bool first_doc = true;
  while (true) {
    const yaml_event_t* e = ev.next();
    if (!ok_event(e)) return std::nullopt;
    if (e->type == YAML_STREAM_END_EVENT) break;
    if (e->type == YAML_STREAM_START_EVENT || e->type == YAML_DOCUMENT_START_EVENT ||
        e->type == YAML_DOCUMENT_END_EVENT) {
      continue;
    }
    // The root node of a document.
    const bool take = first_doc;
    first_doc = false;
    if (take && e->type == YAML_MAPPING_START_EVENT) {
      std::vector<PropertyMap::Entry> entries;
      while (true) {
        const yaml_event_t* k = ev.next();
        if (!ok_event(k)) return std::nullopt;
        if (k->type == YAML_MAPPING_END_EVENT) break;
        auto key = read_node(ev, k, 2);
        if (!key) return std::nullopt;
        const yaml_event_t* v = ev.next();
        if (!ok_event(v)) return std::nullopt;
        auto val = read_node(ev, v, 2);
        if (!val) return std::nullopt;
        if (key->is_string && val->value) {
          entries.emplace_back(std::move(*key->value->get_if<std::string>()), std::move(*val->value));
        }
      }
      result = std::move(entries);
    } else if (e->type == YAML_MAPPING_START_EVENT || e->type == YAML_SEQUENCE_START_EVENT) {
      if (!skip_collection(ev, 0)) return std::nullopt;
    }
  }
  if (!result) return std::vector<PropertyMap::Entry>{};
  return result;
}

}  // namespace velk::note
