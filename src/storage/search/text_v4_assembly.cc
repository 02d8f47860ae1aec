#include "storage/search/text_v4_assembly.h"

#include <fmt/format.h>

#include "core/runtime/runtime.h"
#include "storage/search/spool_io.h"

namespace velk::text_v4 {

namespace {

constexpr size_t kSinkBuffer = 16384;
constexpr std::string_view kPostingsDomain = "VelkDB/TextV4PostingsRegion/v1";

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

StorageResult<void> StringSink::write(std::string_view bytes) {
  out_ += bytes;
  position_ += bytes.size();
  return {};
}

StorageResult<void> FileSink::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > kSinkBuffer) VELK_TRY(flush());
  if (bytes.size() >= kSinkBuffer) {
    VELK_TRY(search::write_all(fd_, bytes_of(bytes)));
  } else {
    buffer_ += bytes;
  }
  position_ += bytes.size();
  return {};
}

StorageResult<void> FileSink::flush() {
  VELK_TRY(search::write_all(fd_, bytes_of(buffer_)));
  buffer_.clear();
  return {};
}

StorageResult<TextV4BlockRef> write_block(ObjectSink& sink, std::string_view raw, int level) {
  auto [stored, ref] = VELK_TRY(compress_block(raw, level, sink.position()));
  VELK_TRY(sink.write(stored));
  return ref;
}

PostingsRegionWriter::PostingsRegionWriter(ObjectSink& sink, uint32_t posting_block_documents, int level,
                                           uint64_t max_block_bytes)
    : sink_(sink),
      per_block_(posting_block_documents),
      level_(level),
      max_block_bytes_(max_block_bytes),
      start_(sink.position()) {
  digest_.update(kPostingsDomain);
}

StorageResult<void> PostingsRegionWriter::add(TextV4Posting posting) {
  const uint64_t bytes = 16 + 4 * uint64_t{posting.positions.size()};
  if (!pending_.empty() && (pending_.size() >= per_block_ || pending_bytes_ + bytes > max_block_bytes_)) {
    VELK_TRY(flush_block());
  }
  pending_bytes_ += bytes;
  pending_.push_back(std::move(posting));
  ++live_df_;
  return {};
}

void PostingsRegionWriter::compress_on(runtime::Runtime& pool, uint64_t queue_bytes, TermOut on_term) {
  pool_ = &pool;
  queue_bytes_ = queue_bytes;
  on_term_ = std::move(on_term);
}

void PostingsRegionWriter::record_block(TextV4PostingBlockRef& b) {
  byte_codec::ByteWriter w(kPostingBlockRefLen);
  b.encode(w);
  digest_.update(w.view());
  directory_.push_back(b);
  ++block_count_;
}

StorageResult<void> PostingsRegionWriter::flush_block() {
  if (pending_.empty()) return {};
  TextV4PostingBlockRef b;
  b.first_ordinal = pending_.front().ordinal;
  b.last_ordinal = pending_.back().ordinal;
  b.document_count = static_cast<uint32_t>(pending_.size());
  b.min_document_length = UINT32_MAX;
  for (const auto& p : pending_) {
    b.max_term_frequency = std::max(b.max_term_frequency, static_cast<uint32_t>(p.positions.size()));
    b.min_document_length = std::min(b.min_document_length, p.document_length);
  }
  std::string raw = encode_posting_block(pending_);
  largest_raw_ = std::max<uint64_t>(largest_raw_, raw.size());
  pending_.clear();
  pending_bytes_ = 4;
  if (pool_) {
    if (!queue_.empty() && queued_raw_ + raw.size() > queue_bytes_) VELK_TRY(drain());
    queued_raw_ += raw.size();
    queue_peak_ = std::max(queue_peak_, queued_raw_);
    queue_.push_back(Queued{std::move(raw), b, std::nullopt});
    return {};
  }
  b.block = VELK_TRY(write_block(sink_, raw, level_));
  record_block(b);
  return {};
}

StorageResult<std::optional<TextV4TermEntry>> PostingsRegionWriter::finish_term(std::string term, int64_t delta_df) {
  VELK_TRY(flush_block());
  if (pool_) {
    // The directory is built as the queued blocks are written.
    if (delta_df != 0 || live_df_ != 0) {
      queue_.push_back(Queued{{}, {}, TextV4TermEntry{std::move(term), delta_df, live_df_, {}}});
    }
    live_df_ = 0;
    return std::optional<TextV4TermEntry>();
  }
  TextV4TermEntry e{std::move(term), delta_df, live_df_, std::move(directory_)};
  directory_.clear();
  live_df_ = 0;
  if (e.delta_df == 0 && e.live_df == 0) return std::optional<TextV4TermEntry>();
  return std::optional<TextV4TermEntry>(std::move(e));
}

StorageResult<void> PostingsRegionWriter::drain() {
  if (queue_.empty()) return {};
  // Compressed side by side, then written, recorded and handed out in
  // queue order: the first error is the one a block-by-block writer meets.
  std::vector<std::optional<StorageResult<std::pair<std::string, TextV4BlockRef>>>> done(queue_.size());
  {
    const size_t lanes = std::max<size_t>(1, pool_->worker_count());
    const size_t slice = std::max<size_t>(4, (queue_.size() + lanes - 1) / lanes);
    runtime::TaskGroup group(*pool_, lanes, true);
    for (size_t lo = 0; lo < queue_.size(); lo += slice) {
      const size_t hi = std::min(queue_.size(), lo + slice);
      group.spawn([this, &done, lo, hi] {
        for (size_t i = lo; i < hi; ++i) {
          if (!queue_[i].term) done[i].emplace(compress_block(queue_[i].raw, level_, 0));
        }
      });
    }
    group.wait();
  }
  for (size_t i = 0; i < queue_.size(); ++i) {
    Queued& q = queue_[i];
    if (q.term) {
      q.term->posting_blocks = std::move(directory_);
      directory_.clear();
      VELK_TRY(on_term_(std::move(*q.term)));
      continue;
    }
    // A batch a stopping pool dropped is compressed here.
    if (!done[i]) done[i].emplace(compress_block(q.raw, level_, 0));
    auto& compressed = *done[i];
    if (!compressed) return std::unexpected(std::move(compressed.error()));
    auto& [stored, ref] = *compressed;
    ref.offset = sink_.position();
    VELK_TRY(sink_.write(stored));
    q.ref.block = ref;
    record_block(q.ref);
  }
  queue_.clear();
  queued_raw_ = 0;
  return {};
}

TextV4PostingsRegionRef PostingsRegionWriter::finish() const {
  return {start_, sink_.position() - start_, block_count_, checksum::nonzero_digest(digest_.digest())};
}

StorageResult<SearchSegmentRef> write_footer(ObjectSink& sink, const SegmentIdentity& id,
                                             const search_delta::SearchVersionTableRef& vt, int64_t document_delta,
                                             int64_t total_length_delta, const TextV4DocumentTableRef& documents,
                                             const TextV4PostingsRegionRef& postings,
                                             std::vector<TextV4DictionaryBlockRef> dictionary,
                                             std::vector<TextV4FilterProperty> filters, uint64_t max_footer_bytes) {
  SearchSegmentRef seg;
  seg.sst_id = id.sst_id;
  seg.role = id.is_delta ? SearchSegmentRole::Delta : SearchSegmentRole::Base;
  seg.format = SearchSegmentFormat::TextV4;
  seg.payload = SearchSegmentPayload::Complete;
  seg.event_ranges = id.event_ranges;
  seg.min_lsn = vt.min_lsn;
  seg.max_lsn = vt.max_lsn;
  seg.mutation_count = vt.record_count;
  seg.live_payload_count = documents.count;
  seg.suppress_count = vt.suppress_count;
  seg.content_xxh3 =
      VELK_TRY(content_digest(vt, document_delta, total_length_delta, documents, postings, dictionary, filters));
  for (const auto& f : filters) seg.complete_filter_properties.push_back(f.name);
  seg.stats = VELK_TRY(segment_statistics(id.is_delta, document_delta, total_length_delta));

  TextV4Footer footer;
  footer.wire = VELK_TRY(search::SearchSegmentWireFooter::assemble(id.lineage, seg, vt));
  footer.document_count = document_delta;
  footer.total_length = total_length_delta;
  footer.document_table = documents;
  footer.postings_region = postings;
  footer.dictionary_blocks = std::move(dictionary);
  footer.filter_properties = std::move(filters);
  VELK_TRY(check_regions(footer, sink.position()));
  const auto bytes = VELK_TRY(encode_footer(footer));
  if (bytes.size() > max_footer_bytes) {
    return std::unexpected(StorageError::precondition(
        fmt::format("text v4 footer requires {} bytes, above the configured footer workspace", bytes.size())));
  }
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  VELK_TRY(sink.write(view));
  const auto trailer = encode_trailer(bytes.size(), checksum::crc32(bytes));
  VELK_TRY(sink.write(std::string_view(reinterpret_cast<const char*>(trailer.data()), trailer.size())));
  return seg;
}

}  // namespace velk::text_v4
