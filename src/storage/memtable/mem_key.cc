#include "storage/memtable/mem_key.h"

#include <cstring>
#include <ostream>

#include <fmt/format.h>

namespace velk {

namespace {

// Unsigned bytewise, a proper prefix first; independent of char signedness.
std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  if (n != 0) {
    const int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.size() <=> b.size();
}

}  // namespace

std::strong_ordering operator<=>(const MemKey::Edge& a, const MemKey::Edge& b) {
  if (auto c = compare_bytes(a.edge_type, b.edge_type); c != 0) return c;
  if (auto c = a.src <=> b.src; c != 0) return c;
  return a.dst <=> b.dst;
}

std::strong_ordering operator<=>(const MemKey& a, const MemKey& b) {
  if (a.v_.index() != b.v_.index()) return a.v_.index() <=> b.v_.index();
  if (a.is_node()) return a.as_node() <=> b.as_node();
  return a.as_edge() <=> b.as_edge();
}

std::string MemKey::debug() const {
  if (is_node()) return fmt::format("Node({})", as_node().id);
  const Edge& e = as_edge();
  return fmt::format("Edge({:?}, {}, {})", e.edge_type, e.src, e.dst);
}

std::ostream& operator<<(std::ostream& os, const MemKey& key) { return os << key.debug(); }

}  // namespace velk

std::size_t std::hash<velk::MemKey>::operator()(const velk::MemKey& key) const noexcept {
  const std::hash<velk::NodeId> hid;
  if (const auto* n = key.if_node()) return hid(n->id);
  const auto& e = key.as_edge();
  std::size_t h = std::hash<std::string_view>()(e.edge_type) ^ 0x9e3779b97f4a7c15ULL;
  h = (h * 31) ^ hid(e.src);
  h = (h * 31) ^ hid(e.dst);
  return h;
}
