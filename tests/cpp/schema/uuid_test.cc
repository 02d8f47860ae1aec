#include "core/uuid.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/id_words.h"
#include "core/node_id.h"
#include "core/random_pool.h"

namespace velk {
namespace {

constexpr const char* kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, AcceptedFormsPrintInCanonicalForm) {
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "67E5504410B1426F9247BB680E5FE0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "{67E55044-10b1-426F-9247-bb680E5FE0C8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8",
  };
  for (const char* f : forms) {
    auto u = Uuid::parse(f);
    ASSERT_TRUE(u.has_value()) << f << ": " << u.error();
    EXPECT_EQ(u->to_string(), kCanonical) << f;
  }
  auto u = *Uuid::parse(kCanonical);
  Uuid::Bytes expected = {0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f,
                          0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8};
  EXPECT_EQ(u.bytes(), expected);
  EXPECT_EQ(u.version(), 4u);
}

TEST(Uuid, RejectedFormsExplainWhy) {
  struct Case {
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      {"", "invalid length: expected 32, 36, 38 or 45 characters, found 0"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid length: expected 32, 36, 38 or 45 characters, found 35"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8a", "invalid length: expected 32, 36, 38 or 45 characters, found 37"},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
       "invalid prefix: expected `urn:uuid:`, found `URN:UUID:`"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg",
       "invalid character: expected one of [0-9a-fA-F-], found `g` at 36"},
      {"67e5504410b1426f9247bb680e5fe0c-", "invalid character: expected one of [0-9a-fA-F], found `-` at 32"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 1: expected 8, found 7"},
      {"67e55044-10b1-426f-92477bb680e5fe0c8", "invalid group count: expected 5, found 4"},
      // 38 characters of digits and hyphens are not the braced form.
      {"67e55044-10b1-426f-9247-bb680e5fe0c8--", "invalid character: expected `{`, found `6` at 1"},
      {"(67e55044-10b1-426f-9247-bb680e5fe0c8)", "invalid character: expected `{`, found `(` at 1"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8]", "invalid character: expected `}`, found `]` at 38"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8}x", "invalid length: expected 32, 36, 38 or 45 characters, found 39"},
      // A two-byte character counts once in the position.
      {"\xc3\xa9" "67e55044-10b1-426f-9247-bb680e5fe0c",
       "invalid length: expected 32, 36, 38 or 45 characters, found 37"},
      {"ab\xc3\xa9" "5044-10b1-426f-9247-bb680e5fe0c8",
       "invalid character: expected one of [0-9a-fA-F-], found `\xc3\xa9` at 3"},
  };
  for (const Case& c : cases) {
    auto u = Uuid::parse(c.text);
    ASSERT_FALSE(u.has_value()) << c.text;
    EXPECT_EQ(u.error(), c.reason) << c.text;
  }
}

// Every byte value at every position, against a formatter that prints one
// byte at a time: catches swapped nibbles, wrong letters and dashes or
// digits landing one place off.
TEST(Uuid, TextOfEveryByteValueAtEveryPosition) {
  auto reference = [](const std::array<uint8_t, 16>& b) {
    std::string out;
    for (size_t i = 0; i < 16; ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
      out += fmt::format("{:02x}", b[i]);
    }
    return out;
  };
  std::array<uint8_t, 16> b{};
  for (size_t at = 0; at < 16; ++at) {
    for (int v = 0; v < 256; ++v) {
      for (size_t i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(v * 7 + i * 31 + at);
      b[at] = static_cast<uint8_t>(v);
      const Uuid u = Uuid::from_bytes(b);
      ASSERT_EQ(u.to_string(), reference(b)) << at << " " << v;
      char text[38] = {};
      text[0] = text[37] = '#';
      u.write_chars(text + 1);
      ASSERT_EQ(std::string_view(text, 38), "#" + reference(b) + "#") << at << " " << v;
    }
  }
}

TEST(Uuid, NilOrderingHashAndFormatting) {
  EXPECT_TRUE(Uuid::nil().is_nil());
  EXPECT_EQ(Uuid::nil().to_string(), "00000000-0000-0000-0000-000000000000");
  EXPECT_FALSE(Uuid::parse(kCanonical)->is_nil());

  Uuid a = Uuid::from_u64_pair(0, ~0ull);
  Uuid b = Uuid::from_u64_pair(1, 0);
  EXPECT_LT(a, b);
  EXPECT_EQ(a.high_u64(), 0u);
  EXPECT_EQ(a.low_u64(), ~0ull);
  EXPECT_EQ(b.to_string(), "00000000-0000-0001-0000-000000000000");
  EXPECT_EQ(std::hash<Uuid>()(a), std::hash<Uuid>()(Uuid::from_u64_pair(0, ~0ull)));

  Uuid u = *Uuid::parse(kCanonical);
  EXPECT_EQ(fmt::format("{}", u), kCanonical);
  EXPECT_EQ(fmt::format("[{:>40}]", u), fmt::format("[{}]", kCanonical));
  std::string out = "id=";
  u.append_to(out);
  EXPECT_EQ(out, std::string("id=") + kCanonical);
}

void expect_v7_shape(const Uuid& u) {
  EXPECT_EQ(u.version(), 7u) << u.to_string();
  EXPECT_EQ(u.bytes()[8] & 0xC0, 0x80) << u.to_string();
}

std::uint64_t v7_millis(const Uuid& u) { return u.high_u64() >> 16; }

std::uint64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(Uuid, V7IdsAreOrderedAndCarryTheClock) {
  std::uint64_t before = unix_ms_now();
  std::vector<Uuid> ids;
  for (int i = 0; i < 20000; ++i) ids.push_back(Uuid::new_v7());
  std::uint64_t after = unix_ms_now();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    expect_v7_shape(ids[i]);
    EXPECT_GE(v7_millis(ids[i]), before);
    // A burst may borrow a few milliseconds ahead once a payload runs out.
    EXPECT_LE(v7_millis(ids[i]), after + 1);
    if (i > 0) {
      ASSERT_LT(ids[i - 1], ids[i]) << i;
    }
  }
}

TEST(Uuid, V7IdsFromManyThreadsAreDistinctAndOrderedPerThread) {
  constexpr int kThreads = 8, kPer = 2000;
  std::vector<std::vector<Uuid>> per(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&per, t] {
      for (int i = 0; i < kPer; ++i) per[t].push_back(Uuid::new_v7());
    });
  }
  for (auto& th : threads) th.join();
  std::unordered_set<Uuid> all;
  for (const auto& ids : per) {
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPer));
}

TEST(Uuid, V7GeneratorStaysOrderedWhenTheClockStallsOrStepsBack) {
  uuid_detail::V7Generator gen;
  std::vector<Uuid> ids;
  for (std::uint64_t ms : {5000u, 5000u, 5000u, 4000u, 4999u, 5001u, 5001u}) ids.push_back(gen.next(ms));
  for (const Uuid& u : ids) expect_v7_shape(u);
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]) << i;
  // Stalled and stepped-back calls keep the last timestamp.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(v7_millis(ids[i]), 5000u) << i;
  EXPECT_EQ(v7_millis(ids[5]), 5001u);
}

// The payload steps of a stalled clock come from the batched random source:
// they differ from id to id, so the next id cannot be told from the last.
TEST(Uuid, V7StepsWithinOneMillisecondAreRandomAcrossPoolBlocks) {
  uuid_detail::V7Generator gen;
  std::vector<Uuid> ids;
  // 4 bytes a step: several pool blocks.
  for (int i = 0; i < 1000; ++i) ids.push_back(gen.next(7000));
  std::set<std::uint64_t> steps;
  for (std::size_t i = 1; i < ids.size(); ++i) {
    ASSERT_LT(ids[i - 1], ids[i]) << i;
    ASSERT_EQ(v7_millis(ids[i]), 7000u);
    steps.insert(ids[i].low_u64() - ids[i - 1].low_u64());
  }
  EXPECT_GT(steps.size(), ids.size() - 10);
}

TEST(RandomPool, DrawsNeverRepeatAcrossBlocks) {
  RandomPool pool;
  std::set<std::uint64_t> seen;
  constexpr int kDraws = 1000;  // 8,000 bytes: several blocks, and draws across a block's end
  for (int i = 0; i < kDraws; ++i) {
    std::uint8_t b[8];
    pool.fill(b);
    std::uint64_t v;
    std::memcpy(&v, b, 8);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kDraws));
  EXPECT_EQ(pool.blocks_drawn(), (kDraws * 8 + RandomPool::kBlockBytes - 1) / RandomPool::kBlockBytes);
}

// A forked child must not hand out the bytes its parent still holds.
TEST(RandomPool, AForkedChildDrawsOtherBytesThanItsParent) {
  RandomPool pool;
  std::uint8_t first[16];
  pool.fill(first);  // the rest of the block stays buffered
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::uint8_t b[64];
    pool.fill(b);
    const bool wrote = write(fds[1], b, sizeof b) == static_cast<ssize_t>(sizeof b);
    _exit(wrote ? 0 : 1);
  }
  std::uint8_t mine[64];
  pool.fill(mine);
  std::uint8_t theirs[64];
  ASSERT_EQ(read(fds[0], theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
  int status = 0;
  waitpid(child, &status, 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(std::memcmp(mine, theirs, sizeof mine), 0);
}

TEST(Uuid, ComposeV7PlacesTimestampVersionVariantAndPayload) {
  unsigned __int128 payload = (static_cast<unsigned __int128>(0xABC) << 62) | 0x1234;
  Uuid u = uuid_detail::compose_v7(0x0123456789ABull, payload);
  EXPECT_EQ(u.to_string(), "01234567-89ab-7abc-8000-000000001234");
}

TEST(NodeId, ParsesEveryFormAndDisplaysCanonically) {
  for (const char* f : {"67E55044-10B1-426F-9247-BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8",
                        "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto id = NodeId::parse(f);
    ASSERT_TRUE(id.has_value()) << f;
    EXPECT_EQ(id->to_string(), kCanonical);
    EXPECT_EQ(*NodeId::parse(id->to_string()), *id);
  }
  NodeId id = *NodeId::parse(kCanonical);
  EXPECT_EQ(id.debug(), std::string("NodeId(") + kCanonical + ")");
  EXPECT_EQ(fmt::format("{:>40}", id).size(), 36u);
  EXPECT_EQ(fmt::format("{:*<40}", id), kCanonical);
  std::unordered_set<NodeId> set{id, *NodeId::parse("67e5504410b1426f9247bb680e5fe0c8")};
  EXPECT_EQ(set.size(), 1u);
  EXPECT_LT(NodeId(Uuid::from_u64_pair(0, 1)), NodeId(Uuid::from_u64_pair(0, 2)));
}

TEST(NodeId, BadTextIsAnInvalidIdError) {
  for (std::string text : {std::string("URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8"),
                           std::string("67e55044-10b1-426f-9247-bb680e5fe0c")}) {
    auto id = NodeId::parse(text);
    ASSERT_FALSE(id.has_value()) << text;
    EXPECT_EQ(id.error().kind(), CoreError::Kind::InvalidId);
    EXPECT_EQ(id.error().message(), "NodeId: " + Uuid::parse(text).error());
  }
  EXPECT_EQ(NodeId::parse("xyz").error().to_string(),
            "invalid identifier: NodeId: invalid length: expected 32, 36, 38 or 45 characters, found 3");
}

}  // namespace
}  // namespace velk

namespace velk {
namespace {

// The word compares order and match ids as the ids' own operators do: ids
// that differ in one byte at every position, by a high bit or by one, with
// equal first halves, and random pairs.
TEST(IdWords, OrderAndEqualityAreTheIds) {
  std::vector<NodeId> ids{NodeId(), NodeId(Uuid::Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                       0xff, 0xff, 0xff, 0xff, 0xff, 0xff})};
  for (size_t at = 0; at < 16; ++at) {
    for (uint8_t v : {uint8_t{1}, uint8_t{0x7f}, uint8_t{0x80}, uint8_t{0xfe}}) {
      Uuid::Bytes b{};
      b[at] = v;
      ids.emplace_back(b);
      b.fill(0x80);
      b[at] = v;
      ids.emplace_back(b);
    }
  }
  std::mt19937_64 rng(5);
  for (int n = 0; n < 200; ++n) {
    Uuid::Bytes b;
    for (auto& x : b) x = static_cast<uint8_t>(rng() % 3 == 0 ? 0x80 : rng());
    ids.emplace_back(b);
  }
  for (const NodeId& a : ids) {
    for (const NodeId& b : ids) {
      ASSERT_EQ(id_words::less(a, b), a < b) << a.to_string() << " " << b.to_string();
      ASSERT_EQ(id_words::equal(a, b), a == b) << a.to_string() << " " << b.to_string();
    }
  }
}

}  // namespace
}  // namespace velk
