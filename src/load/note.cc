#include "load/note.h"

#include <md4c.h>
#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/blake3.h"
#include "core/text.h"
#include "load/frontmatter.h"
#include "query/exec/functions/functions_internal.h"

namespace velk::note {

namespace {

using velk::exec::expr::detail::is_white_space;
using velk::exec::expr::detail::trim_white;

std::string_view trim(std::string_view s) { return trim_white(s, true, true); }

// Ordered list without repeats.
class UniqueList {
 public:
  bool push(std::string s) {
    if (!seen_.insert(s).second) return false;
    items_.push_back(std::move(s));
    return true;
  }
  bool contains(const std::string& s) const { return seen_.count(s) != 0; }
  std::vector<std::string> take() { return std::move(items_); }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<std::string> items_;
};

// ---- CommonMark scan: code ranges and link destinations ----

struct MdScan {
  const char* base = nullptr;
  size_t size = 0;
  std::vector<std::pair<size_t, size_t>> code;  // [begin, end) byte ranges
  std::vector<std::string> destinations;
  bool want_destinations = false;

  size_t cursor = 0;  // end of the furthest input text seen
  int in_code_block = 0;
  char fence_char = 0;
  std::optional<size_t> info_at;
  int in_code_span = 0;
  std::optional<size_t> lo, hi;

  std::optional<size_t> offset(const char* p) const {
    if (p < base || p > base + size) return std::nullopt;
    return static_cast<size_t>(p - base);
  }
  size_t line_start(size_t at) const {
    while (at > 0 && base[at - 1] != '\n') --at;
    return at;
  }
  // End of the line holding `at`, before its line feed (and carriage return).
  size_t line_end(size_t at) const {
    while (at < size && base[at] != '\n') ++at;
    size_t e = at;
    if (e > 0 && e <= size && base[e - 1] == '\r') --e;
    return e;
  }
  size_t next_line(size_t at) const {
    while (at < size && base[at] != '\n') ++at;
    return at < size ? at + 1 : size;
  }
  // Where a fence of `c` starts on the line at `ls` (after indentation and
  // block-quote markers), or nothing.
  std::optional<size_t> fence_on_line(size_t ls, char c) const {
    size_t i = ls;
    while (i < size && (base[i] == ' ' || base[i] == '\t' || base[i] == '>')) ++i;
    size_t j = i;
    while (j < size && base[j] == c) ++j;
    if (j - i >= 3) return i;
    return std::nullopt;
  }

  void close_code_block() {
    if (fence_char == 0) {
      if (lo) code.emplace_back(line_start(*lo), *hi);
      return;
    }
    std::optional<size_t> open;
    if (info_at) {
      open = fence_on_line(line_start(*info_at), fence_char);
    } else if (lo) {
      size_t ls = line_start(*lo);
      if (ls > 0) open = fence_on_line(line_start(ls - 1), fence_char);
    } else {
      for (size_t ls = line_start(std::min(cursor, size)); ls < size; ls = next_line(ls)) {
        if ((open = fence_on_line(ls, fence_char))) break;
      }
    }
    if (!open) return;
    // The content ends before its last line feed; the closing fence, when
    // there is one, is the line after it.
    size_t end = line_end(*open);
    if (hi) {
      size_t content_end = *hi;
      if (content_end > 0 && base[content_end - 1] == '\n') --content_end;
      end = std::max(end, content_end);
    }
    size_t after = next_line(end);
    if (after < size && fence_on_line(after, fence_char)) end = line_end(after);
    code.emplace_back(*open, std::max(end, *open));
    cursor = std::max(cursor, end);
  }

  void close_code_span() {
    if (!lo) return;
    size_t b = *lo, e = *hi;
    if (b > 0 && base[b - 1] == ' ') --b;
    while (b > 0 && base[b - 1] == '`') --b;
    if (e < size && base[e] == ' ') ++e;
    while (e < size && base[e] == '`') ++e;
    code.emplace_back(b, e);
  }
};

int md_enter_block(MD_BLOCKTYPE type, void* detail, void* user) {
  auto* s = static_cast<MdScan*>(user);
  if (type == MD_BLOCK_CODE) {
    auto* d = static_cast<MD_BLOCK_CODE_DETAIL*>(detail);
    ++s->in_code_block;
    s->fence_char = d->fence_char;
    s->info_at = d->info.size > 0 ? s->offset(d->info.text) : std::nullopt;
    s->lo.reset();
    s->hi.reset();
  }
  return 0;
}

int md_leave_block(MD_BLOCKTYPE type, void*, void* user) {
  auto* s = static_cast<MdScan*>(user);
  if (type == MD_BLOCK_CODE) {
    s->close_code_block();
    --s->in_code_block;
  }
  return 0;
}

int md_enter_span(MD_SPANTYPE type, void* detail, void* user) {
  auto* s = static_cast<MdScan*>(user);
  if (type == MD_SPAN_CODE) {
    ++s->in_code_span;
    s->lo.reset();
    s->hi.reset();
  } else if (type == MD_SPAN_A && s->want_destinations) {
    const MD_ATTRIBUTE& href = static_cast<MD_SPAN_A_DETAIL*>(detail)->href;
    s->destinations.emplace_back(href.text ? std::string(href.text, href.size) : std::string());
  }
  return 0;
}

int md_leave_span(MD_SPANTYPE type, void*, void* user) {
  auto* s = static_cast<MdScan*>(user);
  if (type == MD_SPAN_CODE) {
    s->close_code_span();
    --s->in_code_span;
  }
  return 0;
}

int md_text(MD_TEXTTYPE, const MD_CHAR* text, MD_SIZE size, void* user) {
  auto* s = static_cast<MdScan*>(user);
  auto b = s->offset(text);
  if (!b || *b + size > s->size) return 0;
  const size_t e = *b + size;
  s->cursor = std::max(s->cursor, e);
  if (s->in_code_block > 0 || s->in_code_span > 0) {
    if (!s->lo || *b < *s->lo) s->lo = *b;
    if (!s->hi || e > *s->hi) s->hi = e;
  }
  return 0;
}

MdScan scan_markdown(std::string_view body, bool want_destinations) {
  MdScan s;
  s.base = body.data();
  s.size = body.size();
  s.want_destinations = want_destinations;
  MD_PARSER parser{};
  parser.abi_version = 0;
  parser.flags = 0;
  parser.enter_block = md_enter_block;
  parser.leave_block = md_leave_block;
  parser.enter_span = md_enter_span;
  parser.leave_span = md_leave_span;
  parser.text = md_text;
  md_parse(body.data(), static_cast<MD_SIZE>(body.size()), &parser, &s);
  return s;
}

// ---- patterns ----

[[noreturn]] void fatal(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

const RE2& wikilink_re() {
  static const RE2 re(R"((!?)\[\[([^\[\]\r\n]+?)\]\])");
  if (!re.ok()) fatal("valid wikilink regex");
  return re;
}

// White_Space written out: RE2's \s is ASCII only.
const RE2& tag_re() {
  static const RE2 re(
        R"((?:^|[\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}]))"
        R"(#([\p{L}\p{N}_/-]*[\p{L}_/-][\p{L}\p{N}_/-]*))");
  if (!re.ok()) fatal("valid tag regex");
  return re;
}

// ---- helpers ----

void append_lower(std::string& out, char32_t c) {
  if (c == 0x130) {
    out += "i\xcc\x87";
    return;
  }
  text::append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string raw;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 &&
        hex_digit(s[i + 2]) >= 0) {
      raw.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
      i += 2;
    } else {
      raw.push_back(s[i]);
    }
  }
  if (text::is_valid_utf8(raw)) return raw;
  std::string out;
  size_t i = 0;
  while (i < raw.size()) text::append_utf8(out, text::next_code_point(raw, i));
  return out;
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  auto tail = s.substr(s.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != suffix[i]) return false;
  }
  return true;
}

bool has_scheme(std::string_view d) {
  size_t colon = d.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(d[0])) return false;
  for (char c : d.substr(0, colon)) {
    if (!(is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
  }
  return true;
}

// The key of a Markdown link destination that names a Markdown file.
std::optional<std::string> markdown_link_key(std::string_view dest) {
  dest = trim(dest);
  if (dest.empty() || dest[0] == '#' || dest.starts_with("//") || dest.find("://") != std::string_view::npos) {
    return std::nullopt;
  }
  if (has_scheme(dest)) return std::nullopt;
  dest = dest.substr(0, std::min(dest.find('?'), dest.find('#')));
  size_t slash = dest.find_last_of("/\\");
  if (slash != std::string_view::npos) dest = dest.substr(slash + 1);
  std::string name = percent_decode(dest);
  std::string_view stem;
  if (ends_with_ci(name, ".md")) {
    stem = std::string_view(name).substr(0, name.size() - 3);
  } else if (ends_with_ci(name, ".markdown")) {
    stem = std::string_view(name).substr(0, name.size() - 9);
  } else {
    return std::nullopt;
  }
  if (stem.find_first_of("#/:?\\") != std::string_view::npos) return std::nullopt;
  std::string key = name_key(stem);
  if (key.empty()) return std::nullopt;
  return key;
}

bool engine_managed(std::string_view name) {
  return name == "content_hash" || name == "key" || name == "lsn" || name == "tombstone" || name == "node_id" ||
         name.starts_with("__") || name.starts_with("prop_");
}

}  // namespace

NodeId hashed_id(std::string_view bytes) {
  const blake3::Hash h = blake3::hash(bytes);
  return NodeId::from_bytes(std::span<const uint8_t, 16>(h.data(), 16));
}

std::string name_key(std::string_view input) {
  std::string_view s = trim(input);
  std::string out;
  out.reserve(s.size());
  bool in_sep = false;
  size_t i = 0;
  while (i < s.size()) {
    char32_t c = text::next_code_point(s, i);
    if (is_white_space(c) || c == '-' || c == '_') {
      if (!in_sep && !out.empty()) out.push_back('-');
      in_sep = true;
      continue;
    }
    in_sep = false;
    append_lower(out, c);
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::optional<std::string> link_target_key(std::string_view inner) {
  inner = inner.substr(0, inner.find('|'));
  inner = inner.substr(0, inner.find('#'));
  inner = trim(inner);
  if (inner.empty()) return std::nullopt;
  const size_t slash = inner.rfind('/');
  if (slash == std::string_view::npos) {
    std::string key = name_key(inner);
    if (key.empty()) return std::nullopt;
    return key;
  }
  // The note itself must be named; the folders narrow down which one.
  if (name_key(inner.substr(slash + 1)).empty()) return std::nullopt;
  return path_key(inner);
}

std::string path_key(std::string_view path) {
  std::string out;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string part = name_key(path.substr(pos, slash - pos));
    if (!part.empty()) {
      if (!out.empty()) out.push_back('/');
      out += part;
    }
    pos = slash + 1;
  }
  return out;
}

std::string_view without_note_extension(std::string_view path) {
  if (path.ends_with(".md")) {
    path.remove_suffix(3);
  } else if (path.ends_with(".markdown")) {
    path.remove_suffix(9);
  }
  return path;
}

std::string mask_code(std::string_view body) {
  std::string out(body);
  const MdScan s = scan_markdown(body, false);
  for (auto [b, e] : s.code) {
    for (size_t i = b; i < e && i < out.size(); ++i) out[i] = ' ';
  }
  return out;
}

LinksAndEmbeds wikilinks_and_embeds(std::string_view body) {
  const std::string masked = mask_code(body);
  UniqueList links, embeds;
  re2::StringPiece input(masked);
  re2::StringPiece bang, inner;
  while (RE2::FindAndConsume(&input, wikilink_re(), &bang, &inner)) {
    auto key = link_target_key(std::string_view(inner.data(), inner.size()));
    if (!key) continue;
    (bang.empty() ? links : embeds).push(std::move(*key));
  }
  return {links.take(), embeds.take()};
}

void value_wikilink(std::string_view value, std::unordered_set<std::string>& seen, std::vector<std::string>& out) {
  std::string_view t = trim(value);
  if (t.size() < 4 || !t.starts_with("[[") || !t.ends_with("]]")) return;
  std::string_view inner = t.substr(2, t.size() - 4);
  if (inner.find("[[") != std::string_view::npos || inner.find("]]") != std::string_view::npos ||
      inner.find_first_of("\r\n") != std::string_view::npos) {
    return;
  }
  auto key = link_target_key(inner);
  if (key && seen.insert(*key).second) out.push_back(std::move(*key));
}

std::vector<std::string> inline_tags(std::string_view body) {
  const std::string masked = mask_code(body);
  UniqueList tags;
  re2::StringPiece text(masked);
  re2::StringPiece tag;
  size_t pos = 0;
  // Matching against the whole text keeps "^" at its start only.
  re2::StringPiece groups[2];
  while (pos <= masked.size() &&
         tag_re().Match(text, pos, masked.size(), RE2::UNANCHORED, groups, 2)) {
    tags.push(std::string(groups[1].data(), groups[1].size()));
    size_t end = static_cast<size_t>(groups[0].data() - masked.data()) + groups[0].size();
    pos = end > pos ? end : pos + 1;
  }
  return tags.take();
}

ParsedNote parse(std::string_view path, std::string_view text) {
  ParsedNote n;
  n.path = std::string(path);
  const FrontmatterSplit split = split_frontmatter(text);
  const std::string_view body = split.body;

  std::vector<PropertyMap::Entry> entries;
  if (split.yaml) {
    if (auto fm = load_frontmatter(*split.yaml)) {
      for (auto& e : *fm) {
        if (!engine_managed(e.first)) entries.push_back(std::move(e));
      }
    }
  }
  PropertyMap props = PropertyMap::from_entries(std::move(entries));

  // Wikilinks held by whole front-matter values.
  std::unordered_set<std::string> prop_seen;
  std::vector<std::string> prop_links;
  for (const auto& [name, value] : props) {
    if (name == "tags" || name == "path" || name == "body" || name == "title" || name == "aliases") continue;
    if (const auto* s = value.as_str()) {
      value_wikilink(*s, prop_seen, prop_links);
    } else if (const auto* l = value.as_list()) {
      for (const auto& item : *l) {
        if (const auto* s = item.as_str()) value_wikilink(*s, prop_seen, prop_links);
      }
    }
  }

  std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  n.stem = std::string(without_note_extension(last));
  n.key = name_key(n.stem);

  const Value* title = props.get("title");
  if (!title || !title->as_str()) props.insert("title", Value::str(n.stem));
  props.insert("path", Value::str(n.path));
  props.insert("body", Value::str(std::string(body)));
  props.insert("key", Value::str(n.key));
  props.insert("content_hash", Value::str(blake3::to_hex(blake3::hash(text))));

  const std::vector<std::string> inline_found = inline_tags(body);
  if (!inline_found.empty()) {
    Value* tags = props.get_mut("tags");
    if (!tags) {
      Value::List items;
      for (const auto& t : inline_found) items.push_back(Value::str(t));
      props.insert("tags", Value::list(std::move(items)));
    } else if (const auto* s = tags->as_str()) {
      Value::List items{Value::str(*s)};
      for (const auto& t : inline_found) {
        if (t != *s) items.push_back(Value::str(t));
      }
      *tags = Value::list(std::move(items));
    } else if (auto* l = tags->get_if<Value::List>()) {
      std::unordered_set<std::string> present;
      for (const auto& item : *l) {
        if (const auto* s = item.as_str()) present.insert(*s);
      }
      for (const auto& t : inline_found) {
        if (!present.count(t)) l->push_back(Value::str(t));
      }
    }
  }

  // Links: the body's wikilinks and Markdown links, then front-matter links.
  LinksAndEmbeds le = wikilinks_and_embeds(body);
  UniqueList links;
  for (auto& k : le.links) links.push(std::move(k));
  for (const auto& d : scan_markdown(body, true).destinations) {
    if (auto key = markdown_link_key(d)) links.push(std::move(*key));
  }
  for (auto& k : prop_links) links.push(std::move(k));
  n.links = links.take();
  n.embeds = std::move(le.embeds);

  UniqueList tags;
  if (const Value* t = props.get("tags")) {
    if (const auto* s = t->as_str()) {
      tags.push(*s);
    } else if (const auto* l = t->as_list()) {
      for (const auto& item : *l) {
        if (const auto* s = item.as_str()) tags.push(*s);
      }
    }
  }
  n.tags = tags.take();

  UniqueList aliases;
  auto add_alias = [&](const std::string& a) {
    std::string k = name_key(a);
    if (!k.empty()) aliases.push(std::move(k));
  };
  if (const Value* a = props.get("aliases")) {
    if (const auto* s = a->as_str()) {
      add_alias(*s);
    } else if (const auto* l = a->as_list()) {
      for (const auto& item : *l) {
        if (const auto* s = item.as_str()) add_alias(*s);
      }
    }
  }
  n.aliases = aliases.take();
  n.id = hashed_id(n.key);
  n.properties = std::move(props);
  return n;
}

}  // namespace velk::note
