#include "storage/search_lsm/text_winner_payloads.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace velk {
namespace {

std::string err(const auto& r) { return r ? std::string("ok") : r.error().to_string(); }

const TextIndexDescriptor kIndex{"docs", "Doc", {"title", "body"}};
const std::vector<std::string> kFilters{"lang"};
const std::string kId = "[00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 07]";

StoredNode doc(std::set<std::string, std::less<>> labels, std::optional<Value> title, std::string lang = "en") {
  StoredNode n;
  n.id = NodeId(Uuid::from_u64_pair(0, 7));
  n.labels = std::move(labels);
  if (title) n.properties.insert("title", *title);
  n.properties.insert("body", Value::str("quick brown fox"));
  n.properties.insert("lang", Value::str(lang));
  return n;
}

uint64_t fingerprint(const StoredNode& n) {
  auto image = text_v4::extract_image(kIndex.properties, kFilters, true, n.properties);
  auto payload = text_v4::PreparedTextV4Payload::from_image(*image);
  return *text_v4::payload_fingerprint(*payload);
}

TEST(CapturedTextMembership, WinnersAgainstTheCapturedNode) {
  const StoredNode good = doc({"Doc"}, Value::str("Hello"));
  const uint64_t fp = fingerprint(good);
  const search_delta::SearchVersionRecord live{good.id, 5, fp, 0};
  const search_delta::SearchVersionRecord gone{good.id, 5, search_delta::kCanonicalSuppressionFingerprint, {}};
  StoredNode body_only = doc({"Doc"}, Value::i64(3));
  body_only.properties = PropertyMap();
  body_only.properties.insert("title", Value::i64(3));
  const std::string membership = fmt::format(
      "corrupted artefact at <captured-nodes-snapshot>: text membership for NodeId {} disagrees with its source winner",
      kId);
  struct Case {
    const char* name;
    search_delta::SearchVersionRecord winner;
    std::optional<StoredNode> node;
    std::string error;  // empty: accepted
    uint64_t tokens;
  } cases[] = {
      {"live", live, good, "", 4},
      {"live, more labels", live, doc({"Doc", "Extra"}, Value::str("Hello")), "", 4},
      {"suppressed, node gone", gone, std::nullopt, "", 0},
      {"suppressed, label gone", gone, doc({"Other"}, Value::str("Hello")), "", 0},
      {"live, label gone", live, doc({"Other"}, Value::str("Hello")), membership, 0},
      {"live, node gone", live, std::nullopt, membership, 0},
      {"live, no string text", live, body_only, membership, 0},
      {"suppressed, still indexed", gone, good, membership, 0},
      {"suppressed, other fingerprint",
       {good.id, 5, 12345, {}},
       std::nullopt,
       fmt::format("corrupted artefact at <search-delta-version-tables>: text suppression for NodeId {} has a "
                   "non-canonical fingerprint",
                   kId),
       0},
      {"filter value changed",
       live,
       doc({"Doc"}, Value::str("Hello"), "de"),
       fmt::format("corrupted artefact at <captured-nodes-snapshot>: text payload for NodeId {} fingerprints to 0x{:x}, "
                   "source winner requires 0x{:x}",
                   kId, fingerprint(doc({"Doc"}, Value::str("Hello"), "de")), fp),
       0},
  };
  for (const Case& c : cases) {
    uint64_t tokens = 0;
    auto got = captured_text_membership(kIndex, kFilters, c.winner, c.node, tokens);
    if (!c.error.empty()) {
      EXPECT_EQ(err(got), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << err(got);
    EXPECT_EQ(got->has_value(), c.winner.is_live()) << c.name;
    if (*got) EXPECT_EQ((*got)->text, "Hello quick brown fox") << c.name;
    EXPECT_EQ(tokens, c.tokens) << c.name;
  }

  uint64_t full = UINT64_MAX - 1;
  EXPECT_EQ(err(captured_text_membership(kIndex, kFilters, live, good, full)),
            "invariant violation: text DeltaRun live token count overflows");
}

TEST(CapturedTextMembership, BatchStopsAtTheShorterSide) {
  const StoredNode good = doc({"Doc"}, Value::str("Hello"));
  const search_delta::SearchVersionRecord live{good.id, 5, fingerprint(good), 3};
  const std::vector<search_delta::SearchVersionRecord> winners{live, live};
  const std::vector<std::optional<StoredNode>> nodes{good};
  uint64_t tokens = 0;
  auto got = text_winner_payloads(winners, nodes, kIndex, kFilters, tokens);
  ASSERT_TRUE(got) << err(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().version, live);
  EXPECT_EQ(got->front().lsn, 5u);
  EXPECT_EQ(tokens, 4u);
}

}  // namespace
}  // namespace velk
