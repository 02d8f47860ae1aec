#pragma once

#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/node_id.h"

namespace velk {

// The key of every mutation, of the memtable and of the staged overlay.
// Order: every node key sorts before every edge key; node keys compare their
// id bytes; edge keys compare edge_type bytewise (a proper prefix first), then
// src, then dst. Scans and merges with tables rely on exactly this order.
// Ids in the order of their bytes, as two big-endian words.
inline std::strong_ordering compare_node_ids(const NodeId& a, const NodeId& b) {
  auto word = [](const std::uint8_t* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    return w;
  };
  const std::uint8_t* x = a.bytes().data();
  const std::uint8_t* y = b.bytes().data();
  if (const std::uint64_t hx = word(x), hy = word(y); hx != hy) return hx <=> hy;
  return word(x + 8) <=> word(y + 8);
}

class MemKey {
 public:
  struct Node {
    NodeId id;
    friend auto operator<=>(const Node&, const Node&) = default;
    friend bool operator==(const Node&, const Node&) = default;
  };
  struct Edge {
    std::string edge_type;
    NodeId src;
    NodeId dst;
    friend std::strong_ordering operator<=>(const Edge& a, const Edge& b);
    friend bool operator==(const Edge&, const Edge&) = default;
  };

  MemKey() : v_(Node{}) {}
  MemKey(Node n) : v_(std::move(n)) {}  // NOLINT(google-explicit-constructor)
  MemKey(Edge e) : v_(std::move(e)) {}  // NOLINT(google-explicit-constructor)

  static MemKey node(const NodeId& id) { return MemKey(Node{id}); }
  static MemKey edge(std::string edge_type, const NodeId& src, const NodeId& dst) {
    return MemKey(Edge{std::move(edge_type), src, dst});
  }

  bool is_node() const { return v_.index() == 0; }
  bool is_edge() const { return v_.index() == 1; }
  // Only valid for the matching variant.
  const Node& as_node() const { return std::get<Node>(v_); }
  const Edge& as_edge() const { return std::get<Edge>(v_); }
  const Node* if_node() const { return std::get_if<Node>(&v_); }
  const Edge* if_edge() const { return std::get_if<Edge>(&v_); }

  // Size of the key in the binary record form (28 for a node, 60 + type bytes for an edge).
  std::size_t encoded_size() const { return is_node() ? 28 : 60 + as_edge().edge_type.size(); }

  // Node(<id>) or Edge(<type>, <src>, <dst>), for logs and test failures.
  std::string debug() const;

  friend std::strong_ordering operator<=>(const MemKey& a, const MemKey& b);
  friend bool operator==(const MemKey&, const MemKey&) = default;
  // As against MemKey::node(id), without building that key: a probe by id.
  friend std::strong_ordering operator<=>(const MemKey& a, const NodeId& id) {
    const Node* n = std::get_if<Node>(&a.v_);
    return n ? compare_node_ids(n->id, id) : std::strong_ordering::greater;
  }
  friend bool operator==(const MemKey& a, const NodeId& id) { return (a <=> id) == 0; }

 private:
  std::variant<Node, Edge> v_;
};

std::ostream& operator<<(std::ostream& os, const MemKey& key);

}  // namespace velk

template <>
struct std::hash<velk::MemKey> {
  std::size_t operator()(const velk::MemKey& key) const noexcept;
};
