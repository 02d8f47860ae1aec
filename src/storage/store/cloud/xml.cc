#include "storage/store/cloud/xml.h"

#include "core/text.h"

#include <fmt/format.h>

namespace velk::cloud::xml {

const Element* Element::child(std::string_view n) const {
  for (auto& c : children)
    if (c.name == n) return &c;
  return nullptr;
}

std::string Element::child_text(std::string_view n) const {
  const Element* c = child(n);
  return c ? c->text : std::string();
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

namespace {

using text::append_utf8;

class Parser {
 public:
  explicit Parser(std::string_view d) : d_(d) {}

  Result<Element, std::string> document() {
    skip_misc();
    if (!at('<')) return fail("expected an element");
    auto e = element(0);
    if (!e) return e;
    skip_misc();
    if (i_ != d_.size()) return fail("content after the document element");
    return e;
  }

 private:
  std::string_view d_;
  size_t i_ = 0;

  bool at(char c) const { return i_ < d_.size() && d_[i_] == c; }
  bool starts(std::string_view s) const { return d_.substr(i_).starts_with(s); }
  std::unexpected<std::string> fail(std::string_view what) const {
    return std::unexpected(fmt::format("malformed XML at byte {}: {}", i_, what));
  }
  void skip_ws() {
    while (i_ < d_.size() && (d_[i_] == ' ' || d_[i_] == '\n' || d_[i_] == '\r' || d_[i_] == '\t')) ++i_;
  }
  bool skip_until(std::string_view end) {
    auto p = d_.find(end, i_);
    if (p == std::string_view::npos) return false;
    i_ = p + end.size();
    return true;
  }
  // Declarations, comments and processing instructions between elements.
  void skip_misc() {
    for (;;) {
      skip_ws();
      if (starts("<?")) {
        if (!skip_until("?>")) return;
      } else if (starts("<!--")) {
        if (!skip_until("-->")) return;
      } else if (starts("<!")) {
        if (!skip_until(">")) return;
      } else {
        return;
      }
    }
  }

  Result<void, std::string> decode_text(std::string_view raw, std::string& out) {
    for (size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] != '&') {
        out.push_back(raw[k]);
        continue;
      }
      auto semi = raw.find(';', k);
      if (semi == std::string_view::npos) return std::unexpected(std::string("unterminated entity"));
      std::string_view ent = raw.substr(k + 1, semi - k - 1);
      if (ent == "amp") out.push_back('&');
      else if (ent == "lt") out.push_back('<');
      else if (ent == "gt") out.push_back('>');
      else if (ent == "quot") out.push_back('"');
      else if (ent == "apos") out.push_back('\'');
      else if (ent.starts_with("#")) {
        uint32_t cp = 0;
        bool hexa = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X');
        std::string_view digits = ent.substr(hexa ? 2 : 1);
        if (digits.empty()) return std::unexpected(std::string("bad character reference"));
        for (char c : digits) {
          int v = (c >= '0' && c <= '9') ? c - '0'
                  : hexa && (c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : hexa && (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                   : -1;
          if (v < 0 || cp > 0x10FFFF) return std::unexpected(std::string("bad character reference"));
          cp = cp * (hexa ? 16 : 10) + static_cast<uint32_t>(v);
        }
        if (cp > 0x10FFFF) return std::unexpected(std::string("bad character reference"));
        append_utf8(out, cp);
      } else {
        return std::unexpected(fmt::format("unknown entity &{};", ent));
      }
      k = semi;
    }
    return {};
  }

  Result<Element, std::string> element(int depth) {
    if (depth > 64) return fail("nesting too deep");
    ++i_;  // '<'
    size_t name_start = i_;
    while (i_ < d_.size() && d_[i_] != '>' && d_[i_] != '/' && d_[i_] != ' ' && d_[i_] != '\t' &&
           d_[i_] != '\n' && d_[i_] != '\r')
      ++i_;
    Element e;
    std::string_view qname = d_.substr(name_start, i_ - name_start);
    if (qname.empty()) return fail("empty element name");
    auto colon = qname.find(':');
    e.name = std::string(colon == std::string_view::npos ? qname : qname.substr(colon + 1));
    // Attributes: skipped, honouring quotes.
    while (i_ < d_.size() && d_[i_] != '>' && !starts("/>")) {
      if (d_[i_] == '"' || d_[i_] == '\'') {
        char q = d_[i_++];
        while (i_ < d_.size() && d_[i_] != q) ++i_;
      }
      ++i_;
    }
    if (i_ >= d_.size()) return fail("unterminated start tag");
    if (starts("/>")) {
      i_ += 2;
      return e;
    }
    ++i_;  // '>'
    for (;;) {
      if (i_ >= d_.size()) return fail(fmt::format("unterminated element {}", e.name));
      if (starts("</")) {
        i_ += 2;
        size_t s = i_;
        while (i_ < d_.size() && d_[i_] != '>') ++i_;
        if (i_ >= d_.size()) return fail("unterminated end tag");
        std::string_view end = d_.substr(s, i_ - s);
        while (!end.empty() && (end.back() == ' ' || end.back() == '\n' || end.back() == '\t')) end.remove_suffix(1);
        if (end != qname) return fail(fmt::format("end tag {} does not close {}", end, qname));
        ++i_;
        return e;
      }
      if (starts("<![CDATA[")) {
        i_ += 9;
        auto p = d_.find("]]>", i_);
        if (p == std::string_view::npos) return fail("unterminated CDATA");
        e.text.append(d_.substr(i_, p - i_));
        i_ = p + 3;
        continue;
      }
      if (starts("<!--")) {
        if (!skip_until("-->")) return fail("unterminated comment");
        continue;
      }
      if (starts("<?")) {
        if (!skip_until("?>")) return fail("unterminated processing instruction");
        continue;
      }
      if (at('<')) {
        auto c = element(depth + 1);
        if (!c) return c;
        e.children.push_back(std::move(*c));
        continue;
      }
      size_t s = i_;
      while (i_ < d_.size() && d_[i_] != '<') ++i_;
      auto r = decode_text(d_.substr(s, i_ - s), e.text);
      if (!r) return fail(r.error());
    }
  }
};

}  // namespace

Result<Element, std::string> parse(std::string_view doc) { return Parser(doc).document(); }

}  // namespace velk::cloud::xml
