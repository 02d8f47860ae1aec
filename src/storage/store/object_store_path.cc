#include "storage/store/object_store_path.h"

#include <fmt/format.h>

namespace velk {
namespace {

bool needs_escape(unsigned char c) {
  if (c < 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '"': case '#': case '%': case '*': case '<': case '>': case '?': case '[': case '\\':
    case ']': case '^': case '`': case '{': case '|': case '}': case '~':
      return true;
    default:
      return false;
  }
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string ObjectPath::encode_part(std::string_view raw) {
  if (raw == ".") return "%2E";
  if (raw == "..") return "%2E%2E";
  std::string out;
  out.reserve(raw.size());
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : raw) {
    auto c = static_cast<unsigned char>(ch);
    if (needs_escape(c) || c == '/') {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

ObjectPath ObjectPath::from_parts(std::span<const std::string_view> raw_parts) {
  std::string out;
  for (auto part : raw_parts) {
    if (part.empty()) continue;
    if (!out.empty()) out.push_back('/');
    out += encode_part(part);
  }
  return ObjectPath(std::move(out));
}

ObjectPath ObjectPath::from_text(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    pieces.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  return from_parts(pieces);
}

Result<ObjectPath, PathError> ObjectPath::parse(std::string_view encoded) {
  if (encoded.empty()) return ObjectPath();
  if (encoded.front() == '/' || encoded.back() == '/')
    return std::unexpected(PathError{fmt::format("Path \"{}\" contained empty path segment", encoded)});
  size_t start = 0;
  while (start <= encoded.size()) {
    size_t slash = encoded.find('/', start);
    if (slash == std::string_view::npos) slash = encoded.size();
    auto part = encoded.substr(start, slash - start);
    if (part.empty())
      return std::unexpected(PathError{fmt::format("Path \"{}\" contained empty path segment", encoded)});
    if (part == "." || part == "..")
      return std::unexpected(PathError{fmt::format("Path \"{}\" contained illegal path segment \"{}\"", encoded, part)});
    for (size_t i = 0; i < part.size(); ++i) {
      auto c = static_cast<unsigned char>(part[i]);
      if (c == '%' && i + 2 < part.size() && is_hex(part[i + 1]) && is_hex(part[i + 2])) {
        i += 2;
        continue;
      }
      if (needs_escape(c))
        return std::unexpected(
            PathError{fmt::format("Path \"{}\" contained illegal character at byte {}", encoded, start + i)});
    }
    start = slash + 1;
  }
  return ObjectPath(std::string(encoded));
}

std::vector<std::string_view> ObjectPath::parts() const {
  std::vector<std::string_view> out;
  std::string_view s = raw_;
  size_t start = 0;
  while (start < s.size()) {
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) slash = s.size();
    out.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::string_view ObjectPath::filename() const {
  std::string_view s = raw_;
  auto slash = s.rfind('/');
  return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

ObjectPath ObjectPath::child(std::string_view raw_part) const {
  auto enc = encode_part(raw_part);
  if (enc.empty()) return *this;
  if (raw_.empty()) return ObjectPath(std::move(enc));
  return ObjectPath(raw_ + "/" + enc);
}

bool ObjectPath::starts_with_parts(const ObjectPath& prefix) const {
  if (prefix.raw_.empty()) return true;
  if (raw_.size() < prefix.raw_.size() || raw_.compare(0, prefix.raw_.size(), prefix.raw_) != 0) return false;
  return raw_.size() == prefix.raw_.size() || raw_[prefix.raw_.size()] == '/';
}

}  // namespace velk
