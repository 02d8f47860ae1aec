#include "storage/search_lsm/text_delta_source.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/checksum.h"
#include "core/env.h"
#include "core/env_version.h"
#include "core/profile.h"
#include "core/runtime/runtime.h"

namespace velk {

namespace {

constexpr std::size_t kDocumentChunk = 512;
constexpr std::string_view kPostingsDomain = "VelkDB/TextV4PostingsRegion/v1";

StorageError inv(std::string_view m) { return StorageError::invariant(m); }

std::span<const uint8_t> span_of(const Bytes& b) { return {reinterpret_cast<const uint8_t*>(b.data()), b.size()}; }

StorageError wrong_length(std::string_view what, std::size_t got, uint64_t want) {
  return inv(fmt::format("text v4 {} range returned {} bytes, expected {}", what, got, want));
}

// Reads one stored block, checks and decompresses it.
StorageResult<std::string> read_block(const text_v4::TextV4Segment& object, const text_v4::TextV4BlockRef& ref,
                                      std::string_view kind) {
  uint64_t end = 0;
  if (__builtin_add_overflow(ref.offset, uint64_t{ref.stored_len}, &end)) {
    return std::unexpected(inv("text v4 block range overflows"));
  }
  auto stored = VELK_TRY(object.source->read_range(ref.offset, end));
  return text_v4::fetch_block(stored.view(), ref, kind);
}

bool copy_document_records() {
  return env::per_environment([] { return env::exactly_one(std::string(kDocumentCheckCopiesVar)); });
}

// Every document record, in chunks, against the version table; the digest
// and (for a base) the total length against the footer.
StorageResult<void> check_documents(const text_v4::TextV4Segment& object,
                                    const search_delta::SearchVersionTable& versions) {
  profile::TimedScope timed("compaction::text_delta_documents");
  const auto& footer = object.footer;
  const uint64_t n = footer.document_table.count;
  checksum::Xxh3Hasher digest;
  std::optional<NodeId> previous;
  uint64_t total_length = 0;
  // A source holding the object lends each record's bytes: a copy of every
  // 40-byte record cost more than checking it.
  const bool copied = copy_document_records();
  std::vector<ByteRange> ranges;
  std::vector<text_v4::TextV4DocumentRecord> records;
  std::vector<NodeId> ids;
  const auto take = [&](std::span<const uint8_t> b) -> StorageResult<void> {
    if (b.size() != text_v4::kDocumentRecordLen) {
      return std::unexpected(wrong_length("document record", b.size(), text_v4::kDocumentRecordLen));
    }
    digest.update(b);
    auto rec = VELK_TRY(text_v4::TextV4DocumentRecord::decode(b));
    if (previous && !(*previous < rec.node_id)) return std::unexpected(inv("text v4 document table is not NodeId-sorted"));
    previous = rec.node_id;
    if (__builtin_add_overflow(total_length, uint64_t{rec.token_count}, &total_length)) {
      return std::unexpected(inv("text v4 live total length overflows"));
    }
    ids.push_back(rec.node_id);
    records.push_back(rec);
    return {};
  };
  for (uint64_t first = 0; first < n; first += kDocumentChunk) {
    const uint64_t last = std::min<uint64_t>(n, first + kDocumentChunk);
    ranges.clear();
    ranges.reserve(static_cast<std::size_t>(last - first));
    for (uint64_t o = first; o < last; ++o) ranges.push_back(VELK_TRY(text_v4::document_record_range(footer, o)));
    records.clear();
    ids.clear();
    records.reserve(ranges.size());
    ids.reserve(ranges.size());
    if (copied) {
      auto buffers = VELK_TRY(object.source->read_ranges(ranges));
      if (buffers.size() != ranges.size()) return std::unexpected(inv("text v4 source returned wrong document scrub count"));
      for (const auto& b : buffers) VELK_TRY(take(span_of(b)));
    } else {
      std::size_t lent = 0;
      StorageResult<void> taken;
      VELK_TRY(object.source->read_ranges_into(ranges, [&](std::size_t, std::string_view b) {
        ++lent;
        if (taken) taken = take({reinterpret_cast<const uint8_t*>(b.data()), b.size()});
      }));
      if (lent != ranges.size()) return std::unexpected(inv("text v4 source returned wrong document scrub count"));
      VELK_TRY(taken);
    }
    auto slots = VELK_TRY(search_delta::read_version_pages(versions, ids));
    if (slots.size() != records.size()) return std::unexpected(inv("text v4 live document has no version-table record"));
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (!slots[i]) return std::unexpected(inv("text v4 live document has no version-table record"));
      const auto& v = *slots[i];
      const auto& d = records[i];
      if (!v.is_live() || v.node_id != d.node_id || v.lsn != d.lsn || v.payload_fingerprint != d.fingerprint ||
          *v.live_ordinal != first + i) {
        return std::unexpected(inv("text v4 live document disagrees with version table"));
      }
    }
  }
  if (checksum::nonzero_digest(digest.digest()) != footer.document_table.checksum) {
    return std::unexpected(inv("text v4 document table checksum mismatch"));
  }
  if (!object.is_delta && (footer.total_length < 0 || static_cast<uint64_t>(footer.total_length) != total_length)) {
    return std::unexpected(inv("text v4 base total length disagrees with document table"));
  }
  return {};
}

// One dictionary block, read, decoded and checked against its directory entry.
StorageResult<std::vector<text_v4::TextV4TermEntry>> read_dictionary(const text_v4::TextV4Segment& object,
                                                                     const text_v4::TextV4DictionaryBlockRef& dir) {
  const std::string raw = VELK_TRY(read_block(object, dir.block, "dictionary block"));
  auto entries = VELK_TRY(text_v4::decode_dictionary_payload(raw));
  VELK_TRY(text_v4::check_dictionary_block(entries, dir, object.footer.postings_region.offset,
                                           object.footer.postings_region.length, object.is_delta));
  return entries;
}

StorageResult<void> check_term_order(std::optional<std::string>& previous, const std::string& term) {
  if (previous && !(*previous < term)) return std::unexpected(inv("text v4 terms are not globally sorted"));
  previous = term;
  return {};
}

// Term order across blocks, every posting block, the postings-region digest.
// Without `decode`, each block's frame is checked against its reference
// (CRCs, length, raw digest) and its postings are left undecoded.
StorageResult<void> check_postings(const text_v4::TextV4Segment& object, bool decode) {
  const auto& footer = object.footer;
  checksum::Xxh3Hasher digest;
  digest.update(kPostingsDomain);
  uint64_t references = 0;
  std::optional<std::string> previous_term;
  for (const auto& dir : footer.dictionary_blocks) {
    const auto entries = VELK_TRY(read_dictionary(object, dir));
    for (const auto& e : entries) {
      VELK_TRY(check_term_order(previous_term, e.term));
      uint64_t postings = 0;
      uint64_t listed = 0;
      std::optional<uint64_t> last_document;
      for (const auto& ref : e.posting_blocks) {
        const std::string block = VELK_TRY(read_block(object, ref.block, "posting block"));
        uint64_t count = ref.document_count;
        if (decode) {
          auto decoded = VELK_TRY(text_v4::decode_posting_block(block, ref));
          if (!decoded.empty()) {
            if (last_document && decoded.front().ordinal <= *last_document) {
              return std::unexpected(inv("text v4 postings are not sorted across blocks"));
            }
            last_document = decoded.back().ordinal;
          }
          count = decoded.size();
        } else {
          if (ref.first_ordinal > ref.last_ordinal || (last_document && ref.first_ordinal <= *last_document)) {
            return std::unexpected(inv("text v4 postings are not sorted across blocks"));
          }
          last_document = ref.last_ordinal;
        }
        if (__builtin_add_overflow(postings, count, &postings)) {
          return std::unexpected(inv("text v4 posting count overflows"));
        }
        listed += ref.document_count;
        byte_codec::ByteWriter w(text_v4::kPostingBlockRefLen);
        ref.encode(w);
        digest.update(w.view());
        ++references;
      }
      if (postings != listed) return std::unexpected(inv("text v4 term posting count is inconsistent"));
      if (postings != e.live_df) return std::unexpected(inv("text v4 term live df disagrees with postings"));
    }
  }
  if (references != footer.postings_region.posting_block_count ||
      checksum::nonzero_digest(digest.digest()) != footer.postings_region.digest) {
    return std::unexpected(inv("text v4 postings region metadata checksum mismatch"));
  }
  return {};
}

// Posting frames checked in one task: up to this many stored bytes read at once.
constexpr uint64_t kFrameBatchBytes = 1u << 20;
constexpr std::size_t kFrameTasks = 64;

// The first bad frame of frames[lo, hi), in order: its index and error.
std::optional<std::pair<std::size_t, StorageError>> first_bad_frame(const text_v4::TextV4Segment& object,
                                                                    std::span<const text_v4::TextV4BlockRef> frames,
                                                                    std::size_t lo, std::size_t hi) {
  std::string raw;
  std::vector<ByteRange> ranges;
  for (std::size_t at = lo; at < hi;) {
    ranges.clear();
    uint64_t bytes = 0;
    std::size_t end = at;
    for (; end < hi; ++end) {
      const auto& ref = frames[end];
      uint64_t stop = 0;
      if (__builtin_add_overflow(ref.offset, uint64_t{ref.stored_len}, &stop)) break;
      if (end > at && bytes + ref.stored_len > kFrameBatchBytes) break;
      ranges.push_back(ByteRange{ref.offset, stop});
      bytes += ref.stored_len;
    }
    if (end == at) return std::pair{at, inv("text v4 block range overflows")};
    std::optional<std::pair<std::size_t, StorageError>> bad;
    auto lent = object.source->read_ranges_into(ranges, [&](std::size_t i, std::string_view stored) {
      if (bad) return;
      if (auto r = text_v4::fetch_block_into(stored, frames[at + i], "posting block", raw); !r) {
        bad.emplace(at + i, std::move(r).error());
      }
    });
    if (!lent) {
      // One by one, the first frame that fails to read or to check is the
      // one the serial walk meets.
      for (std::size_t i = at; i < end; ++i) {
        auto one = read_block(object, frames[i], "posting block");
        if (!one) return std::pair{i, std::move(one).error()};
      }
      return std::pair{at, std::move(lent).error()};
    }
    if (bad) return bad;
    at = end;
  }
  return std::nullopt;
}

// The walk of check_postings without decoding: every frame met, in walk
// order, into `frames` (a failing reference's frame included), then the
// walk's own first error, if any.
StorageResult<void> walk_posting_frames(const text_v4::TextV4Segment& object,
                                        std::vector<text_v4::TextV4BlockRef>& frames,
                                        const DictionaryBlockVisitor* each_block = nullptr) {
  const auto& footer = object.footer;
  checksum::Xxh3Hasher digest;
  digest.update(kPostingsDomain);
  std::optional<std::string> previous_term;
  for (std::size_t i = 0; i < footer.dictionary_blocks.size(); ++i) {
    const auto entries = VELK_TRY(read_dictionary(object, footer.dictionary_blocks[i]));
    if (each_block) (*each_block)(object, i, entries);
    for (const auto& e : entries) {
      VELK_TRY(check_term_order(previous_term, e.term));
      uint64_t postings = 0;
      std::optional<uint64_t> last_document;
      for (const auto& ref : e.posting_blocks) {
        // The frame comes before its reference's own checks.
        frames.push_back(ref.block);
        if (ref.first_ordinal > ref.last_ordinal || (last_document && ref.first_ordinal <= *last_document)) {
          return std::unexpected(inv("text v4 postings are not sorted across blocks"));
        }
        last_document = ref.last_ordinal;
        if (__builtin_add_overflow(postings, uint64_t{ref.document_count}, &postings)) {
          return std::unexpected(inv("text v4 posting count overflows"));
        }
        byte_codec::ByteWriter w(text_v4::kPostingBlockRefLen);
        ref.encode(w);
        digest.update(w.view());
      }
      if (postings != e.live_df) return std::unexpected(inv("text v4 term live df disagrees with postings"));
    }
  }
  if (frames.size() != footer.postings_region.posting_block_count ||
      checksum::nonzero_digest(digest.digest()) != footer.postings_region.digest) {
    return std::unexpected(inv("text v4 postings region metadata checksum mismatch"));
  }
  return {};
}

// check_postings without decoding, with the frames checked side by side on
// `pool`: the walk collects every frame, then the first error in walk order
// wins, a frame's or the walk's own.
StorageResult<void> check_posting_frames_on_pool(const std::shared_ptr<const text_v4::TextV4Segment>& object,
                                                 runtime::Runtime& pool) {
  std::vector<text_v4::TextV4BlockRef> frames;
  // The walk's first error and how many frames come before it.
  std::optional<std::pair<std::size_t, StorageError>> walk_error;
  if (auto r = walk_posting_frames(*object, frames); !r) walk_error.emplace(frames.size(), std::move(r).error());
  const std::size_t checked = walk_error ? walk_error->first : frames.size();

  PostingFrameCheck check(object, std::move(frames), checked, pool, false);
  if (auto bad = check.first_bad(); bad) return std::unexpected(std::move(bad->second));
  if (walk_error) return std::unexpected(std::move(walk_error->second));
  return {};
}

bool verify_frames_serially() {
  return env::per_environment([] { return env::exactly_one(std::string(kDeltaVerifySeriallyVar)); });
}

StorageResult<void> check_filters(const text_v4::TextV4Segment& object) {
  const uint64_t n = object.footer.document_table.count;
  for (const auto& entry : object.footer.filter_properties) {
    VELK_TRY(text_v4::check_filter_directory(entry, n));
    for (const auto& v : entry.values) {
      const std::string raw = VELK_TRY(read_block(object, v.block, "filter posting block"));
      VELK_TRY(text_v4::decode_filter_posting(raw, v.cardinality, v.encoding, n));
    }
  }
  return {};
}

}  // namespace

StorageResult<TextDeltaRunSource> verify_text_delta_source(const SearchLsmState& state, const SearchSegmentRef& segment,
                                                           const SstDescriptor& descriptor, const StoreHandle& store,
                                                           std::uint64_t& input_bytes) {
  if (segment.role != SearchSegmentRole::Delta || segment.format != SearchSegmentFormat::TextV4) {
    return std::unexpected(inv("text DeltaRun selected a non-FT4 delta source"));
  }
  if (__builtin_add_overflow(input_bytes, descriptor.size_bytes, &input_bytes)) {
    return std::unexpected(inv("text DeltaRun input bytes overflow"));
  }
  auto reader = VELK_TRY(open_compaction_source(store, descriptor));
  return verify_text_delta_object(state, segment, descriptor, std::move(reader));
}

namespace {

// The checks every road runs, `postings` checking the posting region.
template <class Postings>
StorageResult<TextDeltaRunSource> verify_delta_with(const SearchLsmState& state, const SearchSegmentRef& segment,
                                                    const SstDescriptor& descriptor,
                                                    const std::shared_ptr<RangeSource>& reader, Postings&& postings) {
  if (segment.role != SearchSegmentRole::Delta || segment.format != SearchSegmentFormat::TextV4) {
    return std::unexpected(inv("text DeltaRun selected a non-FT4 delta source"));
  }
  auto checked = [&]() -> StorageResult<TextDeltaRunSource> {
    auto object = VELK_TRY(text_v4::open_segment(reader, descriptor.size_bytes, state, segment));
    auto versions = VELK_TRY(search_delta::read_version_header(reader, object->footer.wire.version_table));
    VELK_TRY(search_delta::scrub_version_pages(versions));
    VELK_TRY(check_documents(*object, versions));
    VELK_TRY(postings(object));
    VELK_TRY(check_filters(*object));
    return TextDeltaRunSource{segment, descriptor, std::move(object), std::move(versions)};
  }();
  if (!checked) return std::unexpected(StorageError::corrupted(descriptor.path, checked.error().to_string()));
  return std::move(*checked);
}

}  // namespace

StorageResult<TextDeltaRunSource> verify_text_delta_object(const SearchLsmState& state, const SearchSegmentRef& segment,
                                                           const SstDescriptor& descriptor,
                                                           std::shared_ptr<RangeSource> reader, bool decode_postings,
                                                           runtime::Runtime* pool) {
  return verify_delta_with(state, segment, descriptor, reader,
                           [&](const std::shared_ptr<const text_v4::TextV4Segment>& object) -> StorageResult<void> {
                             if (!decode_postings && pool && !verify_frames_serially()) {
                               return check_posting_frames_on_pool(object, *pool);
                             }
                             return check_postings(*object, decode_postings);
                           });
}

PostingFrameCheck::PostingFrameCheck(std::shared_ptr<const text_v4::TextV4Segment> object,
                                     std::vector<text_v4::TextV4BlockRef> frames, std::size_t checked,
                                     runtime::Runtime& pool, bool background, std::size_t at_once)
    : object_(std::move(object)), frames_(std::move(frames)), checked_(std::min(checked, frames_.size())) {
  const std::size_t lanes = std::max<std::size_t>(1, std::min(pool.worker_count(), at_once));
  // Past `lanes` tasks a spawn waits, and helps, on the caller's thread.
  tasks_ = std::clamp<std::size_t>(checked_ / 256, 1, background ? lanes : kFrameTasks);
  bad_.resize(tasks_);
  ran_.assign(tasks_, 0);
  group_.emplace(pool, lanes, true);
  for (std::size_t t = 0; t < tasks_; ++t) {
    group_->spawn([this, t] {
      bad_[t] = first_bad_frame(*object_, frames_, checked_ * t / tasks_, checked_ * (t + 1) / tasks_);
      ran_[t] = 1;
    });
  }
}

const std::optional<std::pair<std::size_t, StorageError>>& PostingFrameCheck::first_bad() {
  if (settled_) return answer_;
  group_->wait();
  settled_ = true;
  for (std::size_t t = 0; t < tasks_; ++t) {
    // A task a stopping pool dropped is checked here; the first bad task wins.
    if (!ran_[t]) bad_[t] = first_bad_frame(*object_, frames_, checked_ * t / tasks_, checked_ * (t + 1) / tasks_);
    if (bad_[t]) {
      answer_ = std::move(bad_[t]);
      break;
    }
  }
  return answer_;
}

StorageResult<TextDeltaRunSource> verify_text_delta_object_but_frames(const SearchLsmState& state,
                                                                      const SearchSegmentRef& segment,
                                                                      const SstDescriptor& descriptor,
                                                                      std::shared_ptr<RangeSource> reader,
                                                                      std::vector<text_v4::TextV4BlockRef>& frames,
                                                                      const DictionaryBlockVisitor& each_block) {
  return verify_delta_with(state, segment, descriptor, reader,
                           [&](const std::shared_ptr<const text_v4::TextV4Segment>& object) -> StorageResult<void> {
                             frames.clear();
                             return walk_posting_frames(*object, frames, each_block ? &each_block : nullptr);
                           });
}

}  // namespace velk
