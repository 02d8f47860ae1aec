#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/core_error.h"
#include "core/uuid.h"

namespace velk {

// The identity of a node: a UUID, 16 bytes in text order.
class NodeId {
 public:
  constexpr NodeId() = default;
  constexpr explicit NodeId(const Uuid& uuid) : uuid_(uuid) {}
  constexpr explicit NodeId(const Uuid::Bytes& bytes) : uuid_(bytes) {}

  static NodeId from_bytes(std::span<const std::uint8_t, 16> bytes) { return NodeId(Uuid::from_bytes(bytes)); }
  // A fresh time-ordered id.
  static NodeId generate() { return NodeId(Uuid::new_v7()); }

  // Any of the four UUID text forms; InvalidId "NodeId: {reason}" otherwise.
  static CoreResult<NodeId> parse(std::string_view text);

  const Uuid& uuid() const { return uuid_; }
  const Uuid::Bytes& bytes() const { return uuid_.bytes(); }

  // 36-character lower-case hyphenated form.
  std::string to_string() const { return uuid_.to_string(); }
  void append_to(std::string& out) const { uuid_.append_to(out); }
  // NodeId(<display form>)
  std::string debug() const;

  friend auto operator<=>(const NodeId&, const NodeId&) = default;
  friend bool operator==(const NodeId&, const NodeId&) = default;

 private:
  Uuid uuid_;
};

std::ostream& operator<<(std::ostream& os, const NodeId& id);

}  // namespace velk

template <>
struct std::hash<velk::NodeId> {
  std::size_t operator()(const velk::NodeId& id) const noexcept { return std::hash<velk::Uuid>()(id.uuid()); }
};

// Always the 36-character form; width, fill and alignment are ignored.
template <>
struct fmt::formatter<velk::NodeId> : fmt::formatter<velk::Uuid> {
  template <class Ctx>
  auto format(const velk::NodeId& id, Ctx& ctx) const {
    return fmt::formatter<velk::Uuid>::format(id.uuid(), ctx);
  }
};
