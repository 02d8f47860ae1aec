#include "storage/wal/wal_entry.h"

#include <gtest/gtest.h>

#include <compare>
#include <map>
#include <string>
#include <vector>

#include "storage/memtable/mem_key.h"

namespace velk {
namespace {

NodeId id_of(std::string_view text) { return *NodeId::parse(text); }

const NodeId kA = id_of("01234567-89ab-cdef-0011-223344556677");
const NodeId kB = id_of("80000000-0000-0000-0000-000000000001");

std::string le64(std::uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

TEST(MemKeyTest, OrdersNodesFirstThenEdgesByTypeSrcDst) {
  // Ascending order; ids and types compare as unsigned bytes.
  const std::vector<MemKey> ascending = {
      MemKey::node(kA),
      MemKey::node(kB),
      MemKey::edge("", kB, kB),
      MemKey::edge("a", kB, kA),
      MemKey::edge("ab", kA, kA),
      MemKey::edge("ab", kA, kB),
      MemKey::edge("ab", kB, kA),
      MemKey::edge("\xC3\xA9", kA, kA),
  };
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      EXPECT_EQ(ascending[i] < ascending[j], i < j) << ascending[i] << " vs " << ascending[j];
      EXPECT_EQ(ascending[i] == ascending[j], i == j);
    }
  }
  EXPECT_EQ(std::hash<MemKey>()(MemKey::edge("t", kA, kB)), std::hash<MemKey>()(MemKey::edge("t", kA, kB)));
  std::map<MemKey, int> m{{MemKey::edge("x", kA, kB), 1}, {MemKey::node(kB), 2}};
  EXPECT_TRUE(m.begin()->first.is_node());
}

// Every pair of keys against a plain reference: the kind, then the type's
// bytes as unsigned values (a proper prefix first), then the id bytes.
TEST(MemKeyTest, ComparisonMatchesBytewiseReference) {
  std::vector<NodeId> ids;
  for (int pos : {0, 3, 7, 8, 11, 15}) {
    for (std::uint8_t v : {0x01, 0x7F, 0x80, 0xFF}) {
      Uuid::Bytes b{};
      b[static_cast<std::size_t>(pos)] = v;
      ids.push_back(NodeId(b));
      b[15 - static_cast<std::size_t>(pos)] ^= 0x40;
      ids.push_back(NodeId(b));
    }
  }
  ids.push_back(NodeId(Uuid::Bytes{}));
  const std::vector<std::string> types = {"", "a", "ab", "b", "\xC3\xA9", "\x7F", "\x80", "\xFF",
                                          std::string(16, 'x'), std::string(17, 'x'),
                                          std::string(16, 'x') + "\x80", std::string(16, 'x') + "\x01"};
  std::vector<MemKey> keys;
  for (const NodeId& id : ids) keys.push_back(MemKey::node(id));
  for (std::size_t i = 0; i < types.size(); ++i) {
    for (std::size_t j = 0; j < ids.size(); j += 3) {
      keys.push_back(MemKey::edge(types[i], ids[j], ids[(j * 7 + i) % ids.size()]));
      keys.push_back(MemKey::edge(types[i], ids[(j + i) % ids.size()], ids[j]));
    }
  }
  auto reference = [](const MemKey& k) {
    std::vector<int> out{k.is_node() ? 0 : 1};
    auto bytes = [&](const NodeId& id) { out.insert(out.end(), id.bytes().begin(), id.bytes().end()); };
    if (k.is_node()) {
      bytes(k.as_node().id);
      return out;
    }
    // Each type byte shifted above 0 so that the end of a type (-1 below)
    // sorts first.
    for (unsigned char c : k.as_edge().edge_type) out.push_back(c + 1);
    out.push_back(0);
    bytes(k.as_edge().src);
    bytes(k.as_edge().dst);
    return out;
  };
  for (const MemKey& a : keys) {
    for (const MemKey& b : keys) {
      const auto ra = reference(a), rb = reference(b);
      ASSERT_EQ(a <=> b, ra <=> rb) << a << " vs " << b;
    }
  }
}

TEST(WalEntryTest, NodeTombstoneBytes) {
  const WalEntry e{MemKey::node(kA), WalOp::tombstone(), 7};
  const Bytes b = e.encode();
  std::string want;
  want += std::string("\x00\x00\x00\x00", 4);
  want += le64(16);
  want += std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\x00\x11\x22\x33\x44\x55\x66\x77", 16);
  want += std::string("\x01\x00\x00\x00", 4);
  want += le64(7);
  ASSERT_EQ(b.size(), 40u);
  EXPECT_EQ(b.view(), want);
  EXPECT_EQ(*WalEntry::decode(b.view()), e);
}

TEST(WalEntryTest, SizesAndRoundTrips) {
  struct Case {
    WalEntry entry;
    std::size_t size;
  };
  const Case cases[] = {
      {{MemKey::edge("KNOWS", kA, kB), WalOp::upsert(std::string(30, 'p')), 9}, 115},
      {{MemKey::edge("", kB, kA), WalOp::tombstone(), 1}, 60 + 4 + 8},
      {{MemKey::node(kB), WalOp::upsert(std::string()), UINT64_MAX}, 28 + 12 + 8},
      {{MemKey::edge("\xC3\xA9t\xC3\xA9", kA, kA), WalOp::upsert("{\"properties\":{}}"), 0}, 0},
  };
  for (const auto& c : cases) {
    const Bytes b = c.entry.encode();
    if (c.size != 0) {
      EXPECT_EQ(b.size(), c.size);
    }
    EXPECT_EQ(b.size(), c.entry.encoded_size());
    auto back = WalEntry::decode(b.view());
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, c.entry);
    // Bytes after the lsn are not examined.
    auto padded = WalEntry::decode(b.to_string() + "junk");
    ASSERT_TRUE(padded.has_value());
    EXPECT_EQ(*padded, c.entry);
    // Every strict prefix is an unexpected end, never a crash or a success.
    for (std::size_t n = 0; n < b.size(); ++n) {
      auto cut = WalEntry::decode(b.view().substr(0, n));
      ASSERT_FALSE(cut.has_value()) << n;
      EXPECT_EQ(cut.error().kind(), byte_codec::CodecError::Kind::UnexpectedEnd) << n;
    }
  }
}

TEST(WalEntryTest, DecodeErrors) {
  using Kind = byte_codec::CodecError::Kind;
  const std::string node = WalEntry{MemKey::node(kA), WalOp::tombstone(), 7}.encode().to_string();
  const std::string edge = WalEntry{MemKey::edge("ab", kA, kB), WalOp::tombstone(), 7}.encode().to_string();

  std::string key_tag2 = node;
  key_tag2[0] = 2;
  std::string op_tag2 = node;
  op_tag2[28] = 2;
  std::string id15 = node;
  id15[4] = 15;
  std::string bad_utf8 = edge;
  bad_utf8[12] = static_cast<char>(0xFF);
  // Node key, upsert tag, a declared payload of 2^40 bytes, then only 10 bytes.
  std::string huge = node.substr(0, 28) + std::string("\0\0\0\0", 4) + le64(1ull << 40) + std::string(10, 'x');

  struct Case {
    const char* name;
    std::string bytes;
    Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"key tag 2", key_tag2, Kind::InvalidValue, "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"op tag 2", op_tag2, Kind::InvalidValue, "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"id length 15", id15, Kind::Custom, "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {"edge type not utf-8", bad_utf8, Kind::InvalidUtf8, ""},
      {"payload 2^40", huge, Kind::UnexpectedEnd, "unexpected end of input: need 1099511627776 bytes, 10 remain"},
  };
  for (const auto& c : cases) {
    auto r = WalEntry::decode(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
  EXPECT_EQ(record_codec_failure("decode WalEntry", "boom"), "record codec decode WalEntry: boom");
}

}  // namespace
}  // namespace velk
