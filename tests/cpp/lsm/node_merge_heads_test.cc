// The order the node merge pops its inputs' current rows in.
#include <gtest/gtest.h>

#include <algorithm>
#include <queue>
#include <random>
#include <vector>

#include "storage/lsm_base/node_merge_cursor.h"

namespace velk {
namespace {

// Ids that differ in one byte anywhere, or share a first word, or are
// equal, popped with their LSNs and inputs in the order of the bytes.
TEST(NodeMergeHeads, IdsComparedAsWordsPopAsTheirBytesDo) {
  std::mt19937_64 rng(3);
  std::vector<MergeHeadEntry> entries;
  for (int i = 0; i < 400; ++i) {
    MergeHeadEntry e;
    for (auto& b : e.id) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0x80 | rng() : rng() % 3);
    if (i % 5 == 0 && !entries.empty()) e.id = entries[rng() % entries.size()].id;
    if (i % 7 == 0) e.id[rng() % 16] ^= static_cast<uint8_t>(1u << (rng() % 8));
    e.lsn = rng() % 4;
    e.input = rng() % 3;
    entries.push_back(e);
  }
  auto popped = [&](bool by_words) {
    std::priority_queue<MergeHeadEntry, std::vector<MergeHeadEntry>, MergeHeadAfter> heads(MergeHeadAfter{by_words});
    for (const MergeHeadEntry& e : entries) heads.push(e);
    std::vector<std::tuple<std::array<uint8_t, 16>, uint64_t, size_t>> out;
    for (; !heads.empty(); heads.pop()) out.emplace_back(heads.top().id, heads.top().lsn, heads.top().input);
    return out;
  };
  const auto bytewise = popped(false);
  EXPECT_TRUE(std::is_sorted(bytewise.begin(), bytewise.end(), [](const auto& a, const auto& b) {
    return std::get<0>(a) != std::get<0>(b) ? std::get<0>(a) < std::get<0>(b) : std::get<1>(a) > std::get<1>(b);
  }));
  EXPECT_EQ(popped(true), bytewise);
  for (size_t i = 0; i + 1 < entries.size(); ++i) {
    const auto& a = entries[i].id;
    const auto& b = entries[i + 1].id;
    EXPECT_EQ(compare_id_words(a, b), a < b ? -1 : a == b ? 0 : 1) << i;
  }
}

}  // namespace
}  // namespace velk
