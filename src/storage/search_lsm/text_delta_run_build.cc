#include "storage/search_lsm/text_delta_run_build.h"

namespace velk {

namespace {

StorageResult<void> push_message(text_v4::TextV4ExternalBuilder& builder, TextDeltaRunMessage& message) {
  if (auto* winners = std::get_if<TextWinnerBatch>(&message)) {
    for (auto& w : *winners) VELK_TRY(builder.push_reconciled(std::move(w)));
    return {};
  }
  for (auto& t : std::get<TextTermBatch>(message)) VELK_TRY(builder.push_term_delta(std::move(t.term), t.document_frequency));
  return {};
}

}  // namespace

StorageResult<std::optional<text_v4::TextV4Artifact>> build_text_delta_run_blocking(
    runtime::Receiver<TextDeltaRunMessage> input, TextDeltaRunBuild build) {
  auto builder = text_v4::TextV4ExternalBuilder::create(build.state, std::move(build.target), std::move(build.settings),
                                                        true, build.expected);
  if (!builder) {
    input.close();
    return std::unexpected(std::move(builder).error());
  }
  while (auto message = input.receive()) {
    auto pushed = push_message(*builder, *message);
    if (!pushed) {
      // Stop taking input at once: the walk's next send fails.
      input.close();
      return std::unexpected(std::move(pushed).error());
    }
  }
  return std::move(*builder).finish();
}

}  // namespace velk
