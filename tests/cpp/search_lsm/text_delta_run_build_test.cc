#include "storage/search_lsm/text_delta_run_build.h"

#include <gtest/gtest.h>

namespace velk {
namespace {

std::string err(const auto& r) { return r ? std::string("ok") : r.error().to_string(); }

TextDeltaRunBuild build_input() {
  SearchLsmState state;
  state.kind = SearchLsmKind::Text;
  state.index_name = "docs";
  state.generation_id = Uuid::new_v7();
  return TextDeltaRunBuild{state, text_v4::TextV4BuildContext{{{0, 2}}, {}, Uuid::new_v7()}, {}, {1, 2}};
}

text_v4::TextV4ReconciledWinner winner(uint64_t n, std::string text) {
  text_v4::TextV4Image image{std::move(text), {}};
  const uint64_t fp = *text_v4::payload_fingerprint(*text_v4::PreparedTextV4Payload::from_image(image));
  const NodeId id(Uuid::from_u64_pair(0, n));
  return {id, 4, search_delta::SearchVersionRecord{id, 4, fp, 17}, std::move(image)};
}

// Runs the builder task on the blocking pool behind a channel of two.
struct Task {
  runtime::Sender<TextDeltaRunMessage> tx;
  runtime::JoinHandle<std::move_only_function<StorageResult<std::optional<text_v4::TextV4Artifact>>()>> handle;
};

Task start() {
  auto [tx, rx] = runtime::bounded_channel<TextDeltaRunMessage>(2);
  std::move_only_function<StorageResult<std::optional<text_v4::TextV4Artifact>>()> body =
      [rx = std::move(rx), build = build_input()]() mutable {
        return build_text_delta_run_blocking(std::move(rx), std::move(build));
      };
  return Task{std::move(tx), runtime::spawn_joinable(runtime::Runtime::global(), std::move(body))};
}

TEST(TextDeltaRunBuild, FeedsTheReconciledBuilder) {
  Task t = start();
  ASSERT_TRUE(t.tx.send(TextWinnerBatch{winner(1, "red fox"), winner(2, "red hen")}));
  ASSERT_TRUE(t.tx.send(TextTermBatch{{"fox", 1}, {"hen", 0}, {"red", 1}}));
  t.tx.close();
  auto joined = t.handle.join();
  ASSERT_TRUE(joined);
  ASSERT_TRUE(*joined) << err(*joined);
  ASSERT_TRUE(**joined);
  const auto& artifact = ***joined;
  EXPECT_EQ(artifact.segment.mutation_count, 2u);
  EXPECT_EQ(artifact.segment.live_payload_count, 2u);
  EXPECT_EQ(artifact.segment.role, SearchSegmentRole::Delta);
}

TEST(TextDeltaRunBuild, EndsOfInput) {
  // Closed before any winner: nothing to write.
  Task empty = start();
  empty.tx.close();
  auto none = empty.handle.join();
  ASSERT_TRUE(none && *none) << (none ? err(*none) : none.error());
  EXPECT_FALSE(**none);

  // The first failed push ends the task and closes the channel.
  Task bad = start();
  ASSERT_TRUE(bad.tx.send(TextWinnerBatch{winner(1, "red fox"), winner(1, "red fox")}));
  auto failed = bad.handle.join();
  ASSERT_TRUE(failed);
  EXPECT_EQ(err(*failed), "precondition failed: text v4 reconciled builder requires strictly ascending NodeIds");
  EXPECT_FALSE(bad.tx.send(TextTermBatch{{"fox", 1}}));
}

}  // namespace
}  // namespace velk
