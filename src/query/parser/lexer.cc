#include "query/parser/lexer.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/text.h"

namespace velk::lexer {

using parser::ParseErrorKind;
using parser::Span;
using parser::TokenKind;

namespace {

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool is_word_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
inline bool is_word_char(unsigned char c) { return is_word_start(c) || is_digit(c); }

// A byte shown as the character with the same code (0xC3 shows as U+00C3).
std::string byte_as_char(unsigned char b) {
  std::string s;
  text::append_utf8(s, b);
  return s;
}

ParseDiagnostic diag(ParseErrorKind kind, std::string msg, size_t start, size_t end) {
  return ParseDiagnostic::make(kind, std::move(msg), Span{start, end});
}

bool eq(const char* a, const char* b, size_t n) { return std::memcmp(a, b, n) == 0; }

// Keyword kind of an upper-cased word, compared by length first.
std::optional<TokenKind> keyword(const char* w, size_t n) {
  using K = TokenKind;
  switch (n) {
    case 2:
      if (eq(w, "BY", 2)) return K::By;
      if (eq(w, "AS", 2)) return K::As;
      if (eq(w, "ON", 2)) return K::On;
      if (eq(w, "OR", 2)) return K::Or;
      if (eq(w, "IN", 2)) return K::In;
      if (eq(w, "IS", 2)) return K::Is;
      return std::nullopt;
    case 3:
      if (eq(w, "ASC", 3)) return K::Asc;
      if (eq(w, "SET", 3)) return K::Set;
      if (eq(w, "ALL", 3)) return K::All;
      if (eq(w, "AND", 3)) return K::And;
      if (eq(w, "XOR", 3)) return K::Xor;
      if (eq(w, "NOT", 3)) return K::Not;
      if (eq(w, "END", 3)) return K::End;
      return std::nullopt;
    case 4:
      if (eq(w, "WITH", 4)) return K::With;
      if (eq(w, "DESC", 4)) return K::Desc;
      if (eq(w, "SKIP", 4)) return K::Skip;
      if (eq(w, "ENDS", 4)) return K::Ends;
      if (eq(w, "CASE", 4)) return K::Case;
      if (eq(w, "WHEN", 4)) return K::When;
      if (eq(w, "THEN", 4)) return K::Then;
      if (eq(w, "ELSE", 4)) return K::Else;
      if (eq(w, "TRUE", 4)) return K::True;
      if (eq(w, "NULL", 4)) return K::Null;
      return std::nullopt;
    case 5:
      if (eq(w, "MATCH", 5)) return K::Match;
      if (eq(w, "WHERE", 5)) return K::Where;
      if (eq(w, "ORDER", 5)) return K::Order;
      if (eq(w, "LIMIT", 5)) return K::Limit;
      if (eq(w, "MERGE", 5)) return K::Merge;
      if (eq(w, "UNION", 5)) return K::Union;
      if (eq(w, "FALSE", 5)) return K::False;
      return std::nullopt;
    case 6:
      if (eq(w, "RETURN", 6)) return K::Return;
      if (eq(w, "UNWIND", 6)) return K::Unwind;
      if (eq(w, "CREATE", 6)) return K::Create;
      if (eq(w, "DELETE", 6)) return K::Delete;
      if (eq(w, "DETACH", 6)) return K::Detach;
      if (eq(w, "REMOVE", 6)) return K::Remove;
      if (eq(w, "STARTS", 6)) return K::Starts;
      return std::nullopt;
    case 8:
      if (eq(w, "OPTIONAL", 8)) return K::Optional;
      if (eq(w, "DISTINCT", 8)) return K::Distinct;
      if (eq(w, "CONTAINS", 8)) return K::Contains;
      return std::nullopt;
    case 9:
      if (eq(w, "ASCENDING", 9)) return K::Asc;
      return std::nullopt;
    case 10:
      if (eq(w, "DESCENDING", 10)) return K::Desc;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Byte length of the UTF-8 sequence at `pos` when it is well formed, else 0.
size_t char_len_at(std::string_view t, size_t pos) {
  auto b0 = static_cast<unsigned char>(t[pos]);
  if (b0 < 0x80) return 1;
  if (!decode_char_at(t, pos)) return 0;
  return b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
}

class Lexer {
 public:
  explicit Lexer(std::string_view t) : t_(t) {}

  ParseResult<std::vector<Token>> run() {
    std::vector<Token> out;
    out.reserve(t_.size() / 6);
    for (;;) {
      VELK_TRY(skip_trivia());
      if (pos_ >= t_.size()) return out;
      Token tok;
      size_t start = pos_;
      after_minus_ = !out.empty() && out.back().kind == TokenKind::Minus;
      VELK_TRY(next(tok));
      tok.span = Span{start, pos_};
      out.push_back(std::move(tok));
    }
  }

 private:
  unsigned char at(size_t i) const { return i < t_.size() ? static_cast<unsigned char>(t_[i]) : 0; }
  bool has(size_t i) const { return i < t_.size(); }

  ParseResult<void> skip_trivia() {
    for (;;) {
      while (has(pos_)) {
        unsigned char c = at(pos_);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
          ++pos_;
        } else {
          break;
        }
      }
      if (at(pos_) == '/' && has(pos_ + 1)) {
        if (at(pos_ + 1) == '/') {
          size_t nl = t_.find('\n', pos_ + 2);
          pos_ = nl == std::string_view::npos ? t_.size() : nl + 1;
          continue;
        }
        if (at(pos_ + 1) == '*') {
          size_t close = t_.find("*/", pos_ + 2);
          if (close == std::string_view::npos) {
            return std::unexpected(diag(ParseErrorKind::UnexpectedEof,
                                        "unterminated block comment", pos_, t_.size()));
          }
          pos_ = close + 2;
          continue;
        }
      }
      return {};
    }
  }

  void punct(Token& tok, TokenKind k, size_t len) {
    tok.kind = k;
    pos_ += len;
  }

  ParseResult<void> next(Token& tok) {
    unsigned char c = at(pos_);
    unsigned char d = at(pos_ + 1);
    bool two = has(pos_ + 1);
    using K = TokenKind;
    switch (c) {
      case '"':
      case '\'':
        return string_literal(tok);
      case '`':
        return quoted_identifier(tok);
      case '$':
        return parameter(tok);
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        return number(tok);
      case '.':
        if (two && d == '.') return punct(tok, K::DotDot, 2), ParseResult<void>{};
        if (two && is_digit(d)) return number(tok);
        return punct(tok, K::Dot, 1), ParseResult<void>{};
      case '-':
        punct(tok, two && d == '>' ? K::ArrowRight : K::Minus, two && d == '>' ? 2 : 1);
        return {};
      case '<':
        if (two && d == '-') punct(tok, K::ArrowLeft, 2);
        else if (two && d == '=') punct(tok, K::Le, 2);
        else if (two && d == '>') punct(tok, K::NotEq, 2);
        else punct(tok, K::Lt, 1);
        return {};
      case '>':
        punct(tok, two && d == '=' ? K::Ge : K::Gt, two && d == '=' ? 2 : 1);
        return {};
      case '=':
        punct(tok, two && d == '~' ? K::RegexMatch : K::Eq, two && d == '~' ? 2 : 1);
        return {};
      case ':':
        punct(tok, two && d == ':' ? K::DoubleColon : K::Colon, two && d == ':' ? 2 : 1);
        return {};
      case '%': punct(tok, K::Percent, 1); return {};
      case '(': punct(tok, K::LParen, 1); return {};
      case ')': punct(tok, K::RParen, 1); return {};
      case '*': punct(tok, K::Star, 1); return {};
      case '+': punct(tok, K::Plus, 1); return {};
      case ',': punct(tok, K::Comma, 1); return {};
      case '/': punct(tok, K::Slash, 1); return {};
      case ';': punct(tok, K::Semicolon, 1); return {};
      case '[': punct(tok, K::LBracket, 1); return {};
      case ']': punct(tok, K::RBracket, 1); return {};
      case '^': punct(tok, K::Caret, 1); return {};
      case '{': punct(tok, K::LBrace, 1); return {};
      case '|': punct(tok, K::Pipe, 1); return {};
      case '}': punct(tok, K::RBrace, 1); return {};
      default:
        break;
    }
    if (is_word_start(c)) return word(tok);
    return std::unexpected(diag(ParseErrorKind::UnexpectedToken,
                                fmt::format("unexpected character `{}`", byte_as_char(c)), pos_,
                                pos_ + 1));
  }

  ParseResult<void> word(Token& tok) {
    size_t start = pos_;
    while (has(pos_) && is_word_char(at(pos_))) ++pos_;
    size_t n = pos_ - start;
    if (n >= 2 && n <= 10) {
      char up[10];
      for (size_t i = 0; i < n; ++i) {
        char ch = t_[start + i];
        up[i] = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch;
      }
      if (auto k = keyword(up, n)) {
        tok.kind = *k;
        return {};
      }
    }
    tok.kind = TokenKind::Identifier;
    tok.text.assign(t_.substr(start, n));
    return {};
  }

  ParseResult<void> number(Token& tok) {
    LexerState st{t_, pos_, after_minus_};
    auto r = lex_number(st);
    if (!r) return std::unexpected(std::move(r).error());
    tok.kind = r->kind;
    tok.integer = r->integer;
    tok.number = r->number;
    tok.text = std::move(r->text);
    pos_ = st.pos;
    return {};
  }

  ParseResult<void> parameter(Token& tok) {
    size_t start = pos_;
    ++pos_;
    while (has(pos_) && is_word_char(at(pos_))) ++pos_;
    if (pos_ == start + 1) {
      return std::unexpected(diag(ParseErrorKind::UnexpectedToken,
                                  "empty parameter name after `$`", start, start + 1));
    }
    tok.kind = TokenKind::Parameter;
    tok.text.assign(t_.substr(start + 1, pos_ - start - 1));
    return {};
  }

  ParseResult<void> string_literal(Token& tok) {
    size_t start = pos_;
    char quote = t_[pos_++];
    std::string& v = tok.text;
    for (;;) {
      // Copy the plain run up to the next quote, backslash or non-ASCII byte.
      size_t run = pos_;
      while (run < t_.size()) {
        unsigned char c = at(run);
        if (c == static_cast<unsigned char>(quote) || c == '\\' || c >= 0x80) break;
        ++run;
      }
      v.append(t_.data() + pos_, run - pos_);
      pos_ = run;
      if (!has(pos_)) break;
      unsigned char c = at(pos_);
      if (c == static_cast<unsigned char>(quote)) {
        ++pos_;
        tok.kind = TokenKind::String;
        return {};
      }
      if (c == '\\') {
        if (!has(pos_ + 1)) break;
        unsigned char e = at(pos_ + 1);
        char out;
        switch (e) {
          case '\\': out = '\\'; break;
          case '`': out = '`'; break;
          case '"': out = '"'; break;
          case '\'': out = '\''; break;
          case '0': out = '\0'; break;
          case 'n': out = '\n'; break;
          case 'r': out = '\r'; break;
          case 't': out = '\t'; break;
          default:
            return std::unexpected(diag(ParseErrorKind::InvalidEscape,
                                        fmt::format("unknown escape `\\{}`", byte_as_char(e)),
                                        pos_, pos_ + 2));
        }
        v.push_back(out);
        pos_ += 2;
        continue;
      }
      size_t len = char_len_at(t_, pos_);
      if (len == 0) {
        return std::unexpected(diag(ParseErrorKind::UnexpectedToken,
                                    "invalid UTF-8 inside string literal", pos_, pos_ + 1));
      }
      v.append(t_.data() + pos_, len);
      pos_ += len;
    }
    return std::unexpected(diag(ParseErrorKind::UnterminatedString,
                                "string literal is not closed", start, t_.size()));
  }

  ParseResult<void> quoted_identifier(Token& tok) {
    size_t start = pos_++;
    std::string& v = tok.text;
    while (has(pos_)) {
      unsigned char c = at(pos_);
      if (c == '`') {
        if (at(pos_ + 1) == '`' && has(pos_ + 1)) {
          v.push_back('`');
          pos_ += 2;
          continue;
        }
        ++pos_;
        if (v.empty()) {
          return std::unexpected(
              diag(ParseErrorKind::UnexpectedToken, "empty backtick identifier", start, pos_));
        }
        tok.kind = TokenKind::QuotedIdentifier;
        return {};
      }
      size_t len = char_len_at(t_, pos_);
      if (len == 0) {
        return std::unexpected(diag(ParseErrorKind::UnexpectedToken,
                                    "invalid UTF-8 inside identifier", pos_, pos_ + 1));
      }
      v.append(t_.data() + pos_, len);
      pos_ += len;
    }
    return std::unexpected(diag(ParseErrorKind::UnterminatedString,
                                "backtick-quoted identifier is not closed", start, t_.size()));
  }

  std::string_view t_;
  size_t pos_ = 0;
  bool after_minus_ = false;
};

}  // namespace

std::optional<char32_t> decode_char_at(std::string_view t, size_t pos) {
  if (pos >= t.size()) return std::nullopt;
  auto b0 = static_cast<unsigned char>(t[pos]);
  if (b0 < 0x80) return b0;
  if (b0 < 0xC0 || b0 >= 0xF8) return std::nullopt;
  size_t len = b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  if (pos + len > t.size()) return std::nullopt;
  char32_t cp = b0 & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(t[pos + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return cp;
}

ParseResult<Token> lex_number(LexerState& st) {
  std::string_view t = st.text;
  size_t start = st.pos;
  size_t p = st.pos;
  auto digit_at = [&](size_t i) { return i < t.size() && is_digit(static_cast<unsigned char>(t[i])); };
  bool is_float = false;
  if (p < t.size() && t[p] == '.') {
    ++p;
    is_float = true;
  }
  while (digit_at(p)) ++p;
  if (!is_float && p < t.size() && t[p] == '.' && digit_at(p + 1)) {
    ++p;
    while (digit_at(p)) ++p;
    is_float = true;
  }
  if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
    ++p;
    if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
    if (!digit_at(p)) {
      st.pos = p;
      return std::unexpected(
          diag(ParseErrorKind::InvalidNumber, "exponent has no digits", start, p));
    }
    while (digit_at(p)) ++p;
    is_float = true;
  }
  std::string_view lit = t.substr(start, p - start);
  Token tok;
  tok.span = Span{start, p};
  if (is_float) {
    double v = 0;
    auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
    if (r.ec == std::errc::result_out_of_range) {
      // from_chars leaves the value untouched; strtod gives inf or zero.
      std::string copy(lit);
      v = std::strtod(copy.c_str(), nullptr);
    }
    tok.kind = TokenKind::Float;
    tok.number = v;
  } else {
    int64_t v = 0;
    auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
    uint64_t magnitude = 0;
    if (r.ec == std::errc::result_out_of_range && st.after_minus) {
      auto u = std::from_chars(lit.data(), lit.data() + lit.size(), magnitude);
      if (u.ec == std::errc{} && u.ptr == lit.data() + lit.size() && magnitude == (uint64_t{1} << 63)) {
        r = u;
        v = std::numeric_limits<int64_t>::min();
      }
    }
    if (r.ec != std::errc{} || r.ptr != lit.data() + lit.size()) {
      st.pos = p;
      return std::unexpected(diag(ParseErrorKind::InvalidNumber,
                                  fmt::format("`{}` overflows i64 or is not an integer", lit),
                                  start, p));
    }
    tok.kind = TokenKind::Integer;
    tok.integer = v;
    if (v < 0) tok.text.assign(lit);
  }
  st.pos = p;
  return tok;
}

ParseResult<std::vector<Token>> tokenize(std::string_view text) { return Lexer(text).run(); }

}  // namespace velk::lexer
