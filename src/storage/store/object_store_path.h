#pragma once

#include <compare>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "storage/object_store_error.h"

namespace velk {

// The location of an object: non-empty parts joined by "/", each part already
// encoded so that it holds no "/", is never "." or "..", and carries no control
// or otherwise troublesome byte. The text is what stores see and list.
class ObjectPath {
 public:
  ObjectPath() = default;

  // Encodes one raw part: "." -> "%2E", ".." -> "%2E%2E", and every control byte,
  // non-ASCII byte and one of "#%*<>?[\]^`{|}~ as %XX (upper-case hex).
  static std::string encode_part(std::string_view raw);

  // Builds a path from raw parts, encoding each; empty parts are dropped.
  static ObjectPath from_parts(std::span<const std::string_view> raw_parts);
  static ObjectPath from_parts(std::initializer_list<std::string_view> raw_parts) {
    return from_parts(std::span<const std::string_view>(raw_parts.begin(), raw_parts.size()));
  }
  // Splits `text` at "/" and encodes every non-empty piece.
  static ObjectPath from_text(std::string_view text);

  // Accepts an already encoded path. Refuses a leading or trailing "/", empty
  // parts, "." and ".." parts, and any byte the encoding would have escaped
  // other than a "%" that starts a two-digit escape.
  static Result<ObjectPath, PathError> parse(std::string_view encoded);

  const std::string& as_str() const { return raw_; }
  bool empty() const { return raw_.empty(); }
  std::vector<std::string_view> parts() const;
  std::string_view filename() const;

  // This path followed by one raw part (encoded).
  ObjectPath child(std::string_view raw_part) const;
  // True when `prefix` is empty, equal, or a whole-part ancestor of this path.
  bool starts_with_parts(const ObjectPath& prefix) const;

  auto operator<=>(const ObjectPath&) const = default;
  bool operator==(const ObjectPath&) const = default;

 private:
  explicit ObjectPath(std::string raw) : raw_(std::move(raw)) {}
  std::string raw_;
};

}  // namespace velk
