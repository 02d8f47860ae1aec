#include "storage/search/text_v4_assembly.h"

#include <bit>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/runtime/runtime.h"
#include "storage/search/spool_io.h"
#include "storage/search/text_v4_frame_reuse.h"

namespace velk::text_v4 {

namespace {

constexpr size_t kSinkBuffer = 16384;
constexpr std::string_view kPostingsDomain = "VelkDB/TextV4PostingsRegion/v1";

template <class T>
void store_le(uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}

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

StorageResult<uint64_t> FileSink::append_file(int from, uint64_t length) {
  VELK_TRY(flush());
  off_t in = 0;
  uint64_t done = 0;
  bool kernel = true;
  std::string chunk;
  while (done < length) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(uint64_t{1} << 22, length - done));
    ssize_t n = -1;
    if (kernel) {
      n = ::copy_file_range(from, &in, fd_, nullptr, want, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        kernel = false;  // not between these files: through memory
        continue;
      }
      if (n < 0) return std::unexpected(StorageError(SpoolFile::in_directory(fd_, IoError::from_errno(errno))));
    } else {
      chunk.resize(want);
      n = ::pread(from, chunk.data(), want, in);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(StorageError(SpoolFile::in_directory(from, IoError::from_errno(errno))));
      VELK_TRY(search::write_all(fd_, bytes_of(std::string_view(chunk.data(), static_cast<size_t>(n)))));
      in += n;
    }
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
    position_ += static_cast<uint64_t>(n);
  }
  return done;
}

StorageResult<TextV4BlockRef> write_block(ObjectSink& sink, std::string_view raw, int level, const FrameReuse* reuse) {
  auto [stored, ref] = VELK_TRY(compress_or_reuse(raw, level, sink.position(), reuse));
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

StorageResult<void> PostingsRegionWriter::add(const TextV4Posting& posting) {
  return add(posting.ordinal, posting.document_length, posting.positions);
}

StorageResult<void> PostingsRegionWriter::add(uint64_t ordinal, uint32_t document_length,
                                              std::span<const uint32_t> positions) {
  const uint64_t bytes = 16 + 4 * uint64_t{positions.size()};
  if (pending_count_ > 0 && (pending_count_ >= per_block_ || pending_bytes_ + bytes > max_block_bytes_)) {
    VELK_TRY(flush_block());
  }
  if (pending_raw_.empty()) pending_raw_.assign(4, '\0');
  const size_t at = pending_raw_.size();
  pending_raw_.resize(at + static_cast<size_t>(bytes));
  auto* out = reinterpret_cast<uint8_t*>(pending_raw_.data() + at);
  const auto tf = static_cast<uint32_t>(positions.size());
  store_le<uint64_t>(out, ordinal);
  store_le<uint32_t>(out + 8, document_length);
  store_le<uint32_t>(out + 12, tf);
  for (size_t k = 0; k < positions.size(); ++k) store_le<uint32_t>(out + 16 + 4 * k, positions[k]);
  if (pending_count_ == 0) pending_first_ = ordinal;
  pending_last_ = ordinal;
  ++pending_count_;
  pending_max_tf_ = std::max(pending_max_tf_, tf);
  pending_min_length_ = std::min(pending_min_length_, document_length);
  pending_bytes_ += bytes;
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
  if (pending_count_ == 0) return {};
  TextV4PostingBlockRef b;
  b.first_ordinal = pending_first_;
  b.last_ordinal = pending_last_;
  b.document_count = pending_count_;
  b.max_term_frequency = pending_max_tf_;
  b.min_document_length = pending_min_length_;
  std::string raw = std::move(pending_raw_);
  store_le<uint32_t>(reinterpret_cast<uint8_t*>(raw.data()), pending_count_);
  largest_raw_ = std::max<uint64_t>(largest_raw_, raw.size());
  pending_raw_.clear();
  pending_count_ = 0;
  pending_max_tf_ = 0;
  pending_min_length_ = UINT32_MAX;
  pending_bytes_ = 4;
  if (pool_) {
    // Half the queue for the batch filling, half for the one compressing.
    if (!queue_.empty() && queued_raw_ + raw.size() > queue_bytes_ / 2) VELK_TRY(launch());
    queued_raw_ += raw.size();
    queue_peak_ = std::max(queue_peak_, queued_raw_ + compressing_raw_);
    queue_.push_back(Queued{std::move(raw), b, std::nullopt});
    return {};
  }
  b.block = VELK_TRY(write_block(sink_, raw, level_, reuse_));
  record_block(b);
  // The next block fills the same buffer instead of growing a new one.
  pending_raw_ = std::move(raw);
  pending_raw_.clear();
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

struct PostingsRegionWriter::Batch {
  std::vector<Queued> queue;
  std::vector<std::optional<StorageResult<std::pair<std::string, TextV4BlockRef>>>> done;
  // Last, so that it is gone (its tasks waited for) before what they use.
  std::optional<runtime::TaskGroup> group;
};

PostingsRegionWriter::~PostingsRegionWriter() = default;

StorageResult<void> PostingsRegionWriter::launch() {
  VELK_TRY(land());
  if (queue_.empty()) return {};
  auto batch = std::make_unique<Batch>();
  batch->queue = std::move(queue_);
  queue_.clear();
  batch->done.resize(batch->queue.size());
  compressing_raw_ = queued_raw_;
  queued_raw_ = 0;
  const size_t lanes = std::max<size_t>(1, pool_->worker_count());
  const size_t slice = std::max<size_t>(4, (batch->queue.size() + lanes - 1) / lanes);
  batch->group.emplace(*pool_, lanes, true);
  Batch* b = batch.get();
  const int level = level_;
  const FrameReuse* reuse = reuse_;
  for (size_t lo = 0; lo < b->queue.size(); lo += slice) {
    const size_t hi = std::min(b->queue.size(), lo + slice);
    b->group->spawn([b, level, reuse, lo, hi] {
      for (size_t i = lo; i < hi; ++i) {
        if (!b->queue[i].term) b->done[i].emplace(compress_or_reuse(b->queue[i].raw, level, 0, reuse));
      }
    });
  }
  compressing_ = std::move(batch);
  return {};
}

StorageResult<void> PostingsRegionWriter::land() {
  if (!compressing_) return {};
  std::unique_ptr<Batch> batch = std::move(compressing_);
  compressing_raw_ = 0;
  batch->group->wait();
  // Written, recorded and handed out in queue order: the first error is
  // the one a block-by-block writer meets.
  for (size_t i = 0; i < batch->queue.size(); ++i) {
    Queued& q = batch->queue[i];
    if (q.term) {
      q.term->posting_blocks = std::move(directory_);
      directory_.clear();
      VELK_TRY(on_term_(std::move(*q.term)));
      continue;
    }
    // A batch a stopping pool dropped is compressed here.
    auto& done = batch->done[i];
    if (!done) done.emplace(compress_or_reuse(q.raw, level_, 0, reuse_));
    auto& compressed = *done;
    if (!compressed) return std::unexpected(std::move(compressed.error()));
    auto& [stored, ref] = *compressed;
    ref.offset = sink_.position();
    VELK_TRY(sink_.write(stored));
    q.ref.block = ref;
    record_block(q.ref);
  }
  return {};
}

StorageResult<void> PostingsRegionWriter::drain() {
  if (!pool_) return {};
  VELK_TRY(launch());
  return land();
}

void PostingsRegionWriter::adopt_term(TextV4TermEntry& entry, uint64_t shift, uint64_t largest_raw) {
  largest_raw_ = std::max(largest_raw_, largest_raw);
  for (TextV4PostingBlockRef& b : entry.posting_blocks) {
    b.block.offset += shift;
    byte_codec::ByteWriter w(kPostingBlockRefLen);
    b.encode(w);
    digest_.update(w.view());
    ++block_count_;
  }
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
