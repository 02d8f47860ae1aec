#include "storage/search_lsm/text_term_merge.h"

#include <algorithm>

#include <fmt/format.h>

namespace velk {

namespace {

StorageError inv(std::string_view m) { return StorageError::invariant(m); }

// The (term, change) pairs of dictionary block `index`, read, checked and
// decompressed without keeping the block in the object's cache.
StorageResult<std::vector<std::pair<std::string, std::int64_t>>> load_block(const text_v4::TextV4Segment& s,
                                                                              std::uint64_t index) {
  const auto& ref = s.footer.dictionary_blocks[static_cast<std::size_t>(index)].block;
  const auto range = VELK_TRY(text_v4::block_range(ref));
  auto stored = VELK_TRY(s.source->read_range(range.start, range.end));
  const std::string raw = VELK_TRY(text_v4::fetch_block(stored.view(), ref, "dictionary block"));
  auto entries = VELK_TRY(text_v4::decode_dictionary_payload(raw));
  if (entries.empty()) {
    return std::unexpected(
        StorageError::corrupted("<text-delta-dictionary>", "FT4 dictionary contains an empty term-delta block"));
  }
  std::vector<std::pair<std::string, std::int64_t>> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.emplace_back(std::move(e.term), e.delta_df);
  return out;
}

}  // namespace

void TextTermMerge::push(std::size_t s) {
  heap_.push_back(s);
  std::push_heap(heap_.begin(), heap_.end(), [this](std::size_t a, std::size_t b) {
    const auto& ta = cursors_[a].block[cursors_[a].position].first;
    const auto& tb = cursors_[b].block[cursors_[b].position].first;
    return ta != tb ? tb < ta : b < a;
  });
}

std::size_t TextTermMerge::pop() {
  std::pop_heap(heap_.begin(), heap_.end(), [this](std::size_t a, std::size_t b) {
    const auto& ta = cursors_[a].block[cursors_[a].position].first;
    const auto& tb = cursors_[b].block[cursors_[b].position].first;
    return ta != tb ? tb < ta : b < a;
  });
  const std::size_t s = heap_.back();
  heap_.pop_back();
  return s;
}

StorageResult<TextTermMerge> TextTermMerge::open(std::vector<std::shared_ptr<const text_v4::TextV4Segment>> sources) {
  TextTermMerge m;
  m.cursors_.reserve(sources.size());
  m.heap_.reserve(sources.size());
  for (auto& s : sources) {
    Cursor c{std::move(s), {}, 0, 0};
    if (!c.source->footer.dictionary_blocks.empty()) c.block = VELK_TRY(load_block(*c.source, 0));
    m.cursors_.push_back(std::move(c));
  }
  for (std::size_t i = 0; i < m.cursors_.size(); ++i) {
    if (!m.cursors_[i].block.empty()) m.push(i);
  }
  return m;
}

StorageResult<void> TextTermMerge::advance(std::size_t s) {
  Cursor& c = cursors_[s];
  if (c.position == UINT64_MAX) return std::unexpected(inv("FT4 term block offset overflows"));
  ++c.position;
  if (c.position < c.block.size()) {
    push(s);
    return {};
  }
  if (c.block_index == UINT64_MAX) return std::unexpected(inv("FT4 term block ordinal overflows"));
  ++c.block_index;
  c.position = 0;
  if (c.block_index >= c.source->footer.dictionary_blocks.size()) {
    std::vector<std::pair<std::string, std::int64_t>>().swap(c.block);
    return {};
  }
  c.block = VELK_TRY(load_block(*c.source, c.block_index));
  push(s);
  return {};
}

StorageResult<std::vector<TextTermDelta>> TextTermMerge::next_batch(std::uint64_t batch_limit) {
  if (batch_limit == 0) return std::unexpected(StorageError::precondition("FT4 term merge batch limit must be positive"));
  std::vector<TextTermDelta> out;
  while (out.size() < batch_limit && !heap_.empty()) {
    const std::size_t top = heap_.front();
    TextTermDelta merged{cursors_[top].block[cursors_[top].position].first, 0};
    while (!heap_.empty()) {
      const Cursor& head = cursors_[heap_.front()];
      if (head.block[head.position].first != merged.term) break;
      const std::size_t s = pop();
      if (s >= cursors_.size()) return std::unexpected(inv("FT4 term heap source is out of bounds"));
      const Cursor& c = cursors_[s];
      if (c.position >= c.block.size()) return std::unexpected(inv("FT4 term heap points at an exhausted cursor"));
      if (__builtin_add_overflow(merged.document_frequency, c.block[c.position].second, &merged.document_frequency)) {
        return std::unexpected(StorageError::corrupted(
            "<text-delta-dictionaries>", fmt::format("signed document frequency for term '{}' overflows", merged.term)));
      }
      VELK_TRY(advance(s));
    }
    out.push_back(std::move(merged));
  }
  return out;
}

}  // namespace velk
