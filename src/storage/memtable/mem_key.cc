#include "storage/memtable/mem_key.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <ostream>

#include <fmt/format.h>

namespace velk {

namespace {

// Unsigned bytewise, a proper prefix first; independent of char signedness.
// Edge types are short: their bytes are compared here rather than through a
// library call per comparison.
std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  if (n <= 16) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto x = static_cast<unsigned char>(a[i]);
      const auto y = static_cast<unsigned char>(b[i]);
      if (x != y) return x <=> y;
    }
  } else if (const int c = std::memcmp(a.data(), b.data(), n); c != 0) {
    return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.size() <=> b.size();
}

// Ids in the order of their bytes: two big-endian words, which is what
// merges and sorts of keys spend most of their comparisons on.
std::uint64_t id_word(const std::uint8_t* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
  return w;
}

std::strong_ordering compare_ids(const NodeId& a, const NodeId& b) {
  const std::uint8_t* x = a.bytes().data();
  const std::uint8_t* y = b.bytes().data();
  if (const std::uint64_t hx = id_word(x), hy = id_word(y); hx != hy) return hx <=> hy;
  return id_word(x + 8) <=> id_word(y + 8);
}

}  // namespace

std::strong_ordering operator<=>(const MemKey::Edge& a, const MemKey::Edge& b) {
  if (auto c = compare_bytes(a.edge_type, b.edge_type); c != 0) return c;
  if (auto c = compare_ids(a.src, b.src); c != 0) return c;
  return compare_ids(a.dst, b.dst);
}

std::strong_ordering operator<=>(const MemKey& a, const MemKey& b) {
  if (a.v_.index() != b.v_.index()) return a.v_.index() <=> b.v_.index();
  if (const auto* n = std::get_if<MemKey::Node>(&a.v_)) return compare_ids(n->id, std::get_if<MemKey::Node>(&b.v_)->id);
  return *std::get_if<MemKey::Edge>(&a.v_) <=> *std::get_if<MemKey::Edge>(&b.v_);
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
