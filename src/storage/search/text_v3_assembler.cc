#include "storage/search/text_v3_assembler.h"

#include <array>
#include <cerrno>
#include <memory>
#include <unistd.h>

#include <fmt/format.h>
#include <zstd.h>

#include "core/byte_codec.h"
#include "core/checksum.h"
#include "core/text.h"
#include "storage/search/spool_io.h"

namespace velk::text_v3 {

namespace {

constexpr size_t kSpoolBuffer = 16384;
constexpr size_t kCopyChunk = 8192;
constexpr size_t kCompressorOut = 32768;
constexpr uint64_t kMaxSpool = 268435456;
constexpr int kZstdLevel = 3;

StorageError inv(std::string_view m) { return StorageError::invariant(m); }
StorageError pre(std::string_view m) { return StorageError::precondition(m); }
StorageError errno_error(int err) { return StorageError(IoError::from_errno(err)); }

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Reads up to `n` bytes from the current position; 0 at the end of the file.
StorageResult<size_t> read_some(int fd, char* out, size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, out, n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno_error(errno));
    return static_cast<size_t>(got);
  }
}

// A zstd frame streamed into the object through a 32 KiB buffer; keeps the
// CRC-32 and count of the bytes it wrote. `kind` names the block in messages.
class BlockCompressor {
 public:
  // `ctx` is reused from block to block; its session is reset here.
  static StorageResult<BlockCompressor> open(ObjectFile& out, std::string_view kind, ZSTD_CCtx* ctx,
                                             uint64_t raw_len) {
    BlockCompressor c(out, kind, ctx);
    if (!ctx) return std::unexpected(c.failure("cannot create compression stream"));
    for (size_t rc : {ZSTD_CCtx_reset(ctx, ZSTD_reset_session_only),
                      ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, kZstdLevel),
                      ZSTD_CCtx_setPledgedSrcSize(ctx, raw_len)}) {
      if (ZSTD_isError(rc)) return std::unexpected(c.failure(ZSTD_getErrorName(rc)));
    }
    return c;
  }
  StorageResult<void> feed(std::string_view bytes) { return pump(bytes, ZSTD_e_continue); }
  StorageResult<void> end() { return pump({}, ZSTD_e_end); }
  uint64_t written() const { return written_; }
  uint32_t crc() const { return crc_; }

 private:
  BlockCompressor(ObjectFile& out, std::string_view kind, ZSTD_CCtx* ctx)
      : out_(&out), kind_(kind), cs_(ctx), buffer_(kCompressorOut, '\0') {}
  StorageError failure(std::string_view what) const {
    return inv(fmt::format("text v3 {} compression failed: {}", kind_, what));
  }
  StorageResult<void> pump(std::string_view bytes, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    for (;;) {
      ZSTD_outBuffer ob{buffer_.data(), buffer_.size(), 0};
      const size_t rc = ZSTD_compressStream2(cs_, &ob, &in, mode);
      if (ZSTD_isError(rc)) return std::unexpected(failure(ZSTD_getErrorName(rc)));
      if (ob.pos > 0) {
        const std::string_view chunk(buffer_.data(), ob.pos);
        VELK_TRY(out_->write(chunk));
        crc_ = checksum::crc32_update(crc_, bytes_of(chunk));
        written_ += ob.pos;
      }
      const bool done = mode == ZSTD_e_end ? rc == 0 : in.pos == in.size;
      if (done) return {};
    }
  }

  ObjectFile* out_;
  std::string_view kind_;
  ZSTD_CCtx* cs_;
  std::string buffer_;
  uint32_t crc_ = 0;
  uint64_t written_ = 0;
};

StorageResult<BlockRef> close_block(BlockCompressor& c, std::string_view kind, uint64_t offset, uint64_t raw_len) {
  VELK_TRY(c.end());
  if (c.written() > kMaxStoredLen) {
    return std::unexpected(pre(fmt::format("text v3 {} block requires {} wire bytes, exceeding the wire-format limit {}",
                                           kind, c.written(), kMaxStoredLen)));
  }
  return BlockRef{offset, static_cast<uint32_t>(c.written()), static_cast<uint32_t>(raw_len), c.crc()};
}

}  // namespace

StorageResult<void> ObjectFile::write(std::string_view bytes) {
  VELK_TRY(search::write_all(file_.fd(), bytes_of(bytes)));
  position_ += bytes.size();
  return {};
}

StorageResult<CountedSpool> CountedSpool::create(const std::optional<std::filesystem::path>& dir) {
  return CountedSpool(VELK_TRY(search::create_spool_file(dir)));
}

StorageResult<void> CountedSpool::add_count(uint64_t n) {
  if (count_ > UINT64_MAX - n) return std::unexpected(inv("text posting spool length overflows u64"));
  count_ += n;
  return {};
}

StorageResult<void> CountedSpool::write(std::string_view bytes) {
  buffer_ += bytes;
  if (buffer_.size() >= kSpoolBuffer) VELK_TRY(flush());
  return {};
}

StorageResult<void> CountedSpool::write_varint(uint64_t value) {
  std::string v;
  put_varint(v, value);
  return write_counted(v);
}

StorageResult<void> CountedSpool::write_counted(std::string_view bytes) {
  VELK_TRY(write(bytes));
  VELK_TRY(add_count(bytes.size()));
  if (count_ > kMaxSpool) {
    return std::unexpected(pre(fmt::format("one text posting block requires more than {} encoded bytes", kMaxSpool)));
  }
  return {};
}

StorageResult<void> CountedSpool::flush() {
  if (buffer_.empty()) return {};
  VELK_TRY(search::write_all(file_.fd(), bytes_of(buffer_)));
  file_bytes_ += buffer_.size();
  buffer_.clear();
  return {};
}

StorageResult<void> CountedSpool::rewind() {
  VELK_TRY(flush());
  return search::seek_to(file_.fd(), 0);
}

StorageResult<uint64_t> CountedSpool::stream(const std::function<StorageResult<void>(std::string_view)>& fn) {
  // Most spools (one document's positions, one term's references) never
  // leave the buffer: no system call for them.
  if (file_bytes_ == 0) {
    if (!buffer_.empty()) VELK_TRY(fn(buffer_));
    return buffer_.size();
  }
  VELK_TRY(rewind());
  std::array<char, kCopyChunk> chunk;
  uint64_t total = 0;
  while (const size_t n = VELK_TRY(read_some(file_.fd(), chunk.data(), chunk.size()))) {
    VELK_TRY(fn(std::string_view(chunk.data(), n)));
    total += n;
  }
  return total;
}

StorageResult<void> CountedSpool::clear() {
  buffer_.clear();
  if (file_bytes_ > 0) {
    VELK_TRY(search::seek_to(file_.fd(), 0));
    if (::ftruncate(file_.fd(), 0) != 0) return std::unexpected(errno_error(errno));
    file_bytes_ = 0;
  }
  count_ = 0;
  return {};
}

StorageResult<void> CountedSpool::append_from(CountedSpool& source) {
  if (count_ > UINT64_MAX - source.count_) return std::unexpected(inv("text posting spool length overflows u64"));
  const uint64_t combined = count_ + source.count_;
  if (combined > kMaxSpool) {
    return std::unexpected(pre(fmt::format(
        "one text posting block requires {} encoded bytes, exceeding the wire-format limit {}", combined, kMaxSpool)));
  }
  const uint64_t copied = VELK_TRY(source.stream([&](std::string_view piece) { return write(piece); }));
  if (copied != source.count_) return std::unexpected(inv("text posting spool length changed while streaming"));
  VELK_TRY(source.clear());
  count_ = combined;
  return {};
}

StorageResult<TextOutputAssembler> TextOutputAssembler::create(ObjectFile& output,
                                                               const std::optional<std::filesystem::path>& dir) {
  auto directory = VELK_TRY(CountedSpool::create(dir));
  auto terms = VELK_TRY(CountedSpool::create(dir));
  auto positions = VELK_TRY(CountedSpool::create(dir));
  auto block = VELK_TRY(CountedSpool::create(dir));
  auto refs = VELK_TRY(CountedSpool::create(dir));
  TextOutputAssembler a(output, SparseDirectory{std::move(directory)}, std::move(terms), std::move(positions),
                        std::move(block), std::move(refs));
  a.zstd_ = make_zstd_context();
  return a;
}

StorageResult<void> TextOutputAssembler::add_occurrence(const Occurrence& o) {
  if (term_ && *term_ != o.term) VELK_TRY(finish_term());
  if (!term_) term_ = o.term;
  if (document_ && *document_ != o.ordinal) {
    VELK_TRY(finish_document());
  } else if (document_ && document_length_ != o.document_length) {
    return std::unexpected(inv("text occurrence document metadata is inconsistent"));
  }
  if (!document_) {
    document_ = o.ordinal;
    document_length_ = o.document_length;
    last_position_.reset();
  }
  if (last_position_ && *last_position_ >= o.position) {
    return std::unexpected(inv("text occurrence positions are not strictly increasing"));
  }
  VELK_TRY(positions_.write_varint(last_position_ ? o.position - *last_position_ : o.position));
  if (term_frequency_ == UINT32_MAX) return std::unexpected(inv("text posting term frequency exceeds u32"));
  ++term_frequency_;
  last_position_ = o.position;
  return {};
}

StorageResult<void> TextOutputAssembler::finish_document() {
  if (!document_) return {};
  const uint32_t ordinal = *document_;
  document_.reset();
  const uint32_t tf = term_frequency_;
  term_frequency_ = 0;
  if (tf == 0) return std::unexpected(inv("text posting has no positions"));
  uint32_t field = ordinal;
  if (block_last_) {
    if (ordinal <= *block_last_) return std::unexpected(inv("text v3 builder received unsorted postings"));
    field = ordinal - *block_last_;
  }
  for (uint64_t v : {uint64_t{field}, uint64_t{tf}, uint64_t{document_length_}, uint64_t{tf}}) {
    VELK_TRY(block_.write_varint(v));
  }
  VELK_TRY(block_.append_from(positions_));
  last_position_.reset();
  if (block_postings_ == UINT32_MAX) return std::unexpected(inv("text posting block count exceeds u32"));
  ++block_postings_;
  if (!block_first_) block_first_ = ordinal;
  block_last_ = ordinal;
  block_max_tf_ = std::max(block_max_tf_, tf);
  block_min_length_ = std::min(block_min_length_, document_length_);
  if (term_df_ == UINT32_MAX) return std::unexpected(inv("text term document frequency exceeds u32"));
  ++term_df_;
  if (block_postings_ == kMaxPostingRecords) VELK_TRY(flush_posting_block());
  return {};
}

StorageResult<void> TextOutputAssembler::flush_posting_block() {
  const uint32_t n = block_postings_;
  if (n == 0) return {};
  std::string prefix;
  put_varint(prefix, n);
  if (block_.count() > UINT64_MAX - prefix.size()) return std::unexpected(inv("text v3 posting raw length overflows u64"));
  const uint64_t raw_len = prefix.size() + block_.count();
  if (raw_len > kMaxRawLen) {
    return std::unexpected(
        pre(fmt::format("text v3 posting block requires {} raw bytes, exceeding the wire-format limit", raw_len)));
  }
  const uint64_t offset = out_->position();
  auto c = VELK_TRY(BlockCompressor::open(*out_, "posting", zstd_.get(), raw_len));
  VELK_TRY(c.feed(prefix));
  const uint64_t fed = VELK_TRY(block_.stream([&](std::string_view piece) { return c.feed(piece); }));
  if (fed != block_.count()) return std::unexpected(inv("text posting spool length changed while streaming"));
  VELK_TRY(block_.clear());
  const BlockRef ref = VELK_TRY(close_block(c, "posting", offset, raw_len));

  byte_codec::ByteWriter w(36);
  w.u64(ref.offset);
  w.u32(ref.stored_len);
  w.u32(ref.raw_len);
  w.u32(ref.crc32);
  w.u32(*block_first_);
  w.u32(*block_last_);
  w.u32(block_max_tf_);
  w.u32(block_min_length_);
  block_first_.reset();
  block_last_.reset();
  block_max_tf_ = 0;
  block_min_length_ = UINT32_MAX;
  VELK_TRY(refs_.write_counted(std::string_view(reinterpret_cast<const char*>(w.data().data()), w.size())));
  if (term_blocks_ == UINT64_MAX) return std::unexpected(inv("text term posting-block count overflows u64"));
  ++term_blocks_;
  block_postings_ = 0;
  return {};
}

StorageResult<void> TextOutputAssembler::finish_term() {
  if (!term_) return {};
  const std::string term = std::move(*term_);
  term_.reset();
  VELK_TRY(finish_document());
  VELK_TRY(flush_posting_block());
  const uint64_t blocks = term_blocks_;
  term_blocks_ = 0;
  if (blocks == 0 || term_df_ == 0 || refs_.count() == 0) {
    return std::unexpected(inv("text external builder produced an empty term"));
  }
  const uint32_t df = term_df_;
  term_df_ = 0;
  byte_codec::ByteWriter head(20 + term.size());
  head.str(term);
  head.u32(df);
  head.u64(blocks);
  if (head.size() > UINT64_MAX - refs_.count()) return std::unexpected(inv("text term spool record length overflows u64"));
  const uint64_t payload_len = head.size() + refs_.count();
  if (payload_len > kMaxSpool) {
    return std::unexpected(pre(fmt::format(
        "one text term directory entry requires {} bytes, exceeding the wire-format limit", payload_len)));
  }
  // The header (length, CRC-32) precedes a payload streamed from the
  // reference spool, so it is framed here and written before the payload.
  uint32_t crc = checksum::crc32(head.view());
  const uint64_t taken = VELK_TRY(refs_.stream([&](std::string_view piece) -> StorageResult<void> {
    crc = checksum::crc32_update(crc, bytes_of(piece));
    return {};
  }));
  if (taken != refs_.count()) return std::unexpected(inv("text posting spool length changed while streaming"));
  byte_codec::ByteWriter frame(8);
  frame.u32(static_cast<uint32_t>(payload_len));
  frame.u32(crc);
  VELK_TRY(terms_.write(std::string_view(reinterpret_cast<const char*>(frame.data().data()), 8)));
  VELK_TRY(terms_.write(std::string_view(reinterpret_cast<const char*>(head.data().data()), head.size())));
  const uint64_t written =
      head.size() + VELK_TRY(refs_.stream([&](std::string_view piece) { return terms_.write(piece); }));
  if (written != payload_len) return std::unexpected(inv("text term spool payload length changed while streaming"));
  VELK_TRY(refs_.clear());
  if (term_records_ == UINT64_MAX) return std::unexpected(inv("text term spool count overflows u64"));
  ++term_records_;
  if (term_spool_length_ > UINT64_MAX - 8 - payload_len) {
    return std::unexpected(inv("text term spool length overflows u64"));
  }
  term_spool_length_ += 8 + payload_len;
  if (term_count_ == UINT64_MAX) return std::unexpected(inv("text term count overflows u64"));
  ++term_count_;
  return {};
}

void ZstdContextDeleter::operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }

ZstdContext make_zstd_context() { return ZstdContext(ZSTD_createCCtx()); }

StorageResult<BlockRef> write_dictionary_block(ObjectFile& output, int term_spool_fd,
                                               const std::vector<ChunkEntry>& entries, ZSTD_CCtx* ctx) {
  if (entries.empty() || entries.size() > kMaxDictionaryTerms) {
    return std::unexpected(inv("text dictionary spool chunk cardinality is invalid"));
  }
  uint64_t raw_len = 8;
  for (const auto& e : entries) {
    if (raw_len > UINT64_MAX - e.length) return std::unexpected(inv("text dictionary raw length overflows u64"));
    raw_len += e.length;
  }
  if (raw_len > kMaxRawLen) {
    return std::unexpected(pre(fmt::format(
        "text v3 dictionary block requires {} raw bytes, exceeding the wire-format limit {}", raw_len, kMaxRawLen)));
  }
  const uint64_t offset = output.position();
  ZstdContext own;
  if (!ctx) {
    own = make_zstd_context();
    ctx = own.get();
  }
  auto c = VELK_TRY(BlockCompressor::open(output, "dictionary", ctx, raw_len));
  byte_codec::ByteWriter count(8);
  count.u64(entries.size());
  VELK_TRY(c.feed(std::string_view(reinterpret_cast<const char*>(count.data().data()), 8)));
  std::string piece;
  for (const auto& e : entries) {
    VELK_TRY(search::seek_to(term_spool_fd, e.position));
    uint32_t crc = 0;
    for (uint64_t left = e.length; left > 0;) {
      piece.resize(static_cast<size_t>(std::min<uint64_t>(left, kSpoolBuffer)));
      VELK_TRY(search::read_exact(term_spool_fd, {reinterpret_cast<uint8_t*>(piece.data()), piece.size()}));
      crc = checksum::crc32_update(crc, bytes_of(piece));
      VELK_TRY(c.feed(piece));
      left -= piece.size();
    }
    if (crc != e.crc) return std::unexpected(inv("text term spool checksum mismatch"));
  }
  return close_block(c, "dictionary", offset, raw_len);
}

StorageResult<void> TextOutputAssembler::append_directory_record(const std::string& first, const std::string& last,
                                                                 const BlockRef& ref) {
  byte_codec::ByteWriter w(16 + first.size() + last.size() + 20);
  w.str(first);
  w.str(last);
  w.u64(ref.offset);
  w.u32(ref.stored_len);
  w.u32(ref.raw_len);
  w.u32(ref.crc32);
  if (w.size() > UINT32_MAX) return std::unexpected(inv("text sparse directory record exceeds u32"));
  byte_codec::ByteWriter frame(8);
  frame.u32(static_cast<uint32_t>(w.size()));
  frame.u32(checksum::crc32(w.view()));
  VELK_TRY(directory_.spool.write(std::string_view(reinterpret_cast<const char*>(frame.data().data()), 8)));
  VELK_TRY(directory_.spool.write(std::string_view(reinterpret_cast<const char*>(w.data().data()), w.size())));
  if (directory_.record_count == UINT64_MAX) return std::unexpected(inv("text sparse directory count overflows u64"));
  ++directory_.record_count;
  if (directory_.byte_length > UINT64_MAX - 8 - w.size()) {
    return std::unexpected(inv("text sparse directory length overflows u64"));
  }
  directory_.byte_length += 8 + w.size();
  return {};
}

StorageResult<AssemblerSummary> TextOutputAssembler::finish() && {
  if (term_ || document_ || last_position_ || term_frequency_ != 0 || block_postings_ != 0 || term_blocks_ != 0 ||
      block_first_ || block_last_ || positions_.count() != 0 || block_.count() != 0 || refs_.count() != 0) {
    return std::unexpected(inv("text output assembler retained unfinished state"));
  }
  VELK_TRY(terms_.flush());
  const int fd = terms_.fd();
  const uint64_t length = VELK_TRY(search::file_length(fd));
  if (length != term_spool_length_) return std::unexpected(inv("text term spool length is inconsistent"));
  VELK_TRY(search::seek_to(fd, 0));
  uint64_t at = 0;
  std::optional<std::string> previous;
  for (uint64_t left = term_records_; left > 0;) {
    const uint64_t n = std::min<uint64_t>(left, kMaxDictionaryTerms);
    std::vector<ChunkEntry> entries;
    std::string first;
    for (uint64_t i = 0; i < n; ++i) {
      std::array<uint8_t, 8> frame;
      VELK_TRY(search::read_exact(fd, frame));
      const uint32_t len = byte_codec::load_u32_le(frame.data());
      if (len > kMaxSpool || len > length) return std::unexpected(inv("text term spool record length is invalid"));
      const uint64_t p = at + 8;
      if (p + len > length) return std::unexpected(inv("text term spool record range is invalid"));
      std::array<uint8_t, 8> tl;
      if (len < 8) return std::unexpected(inv("text term spool term length is invalid"));
      VELK_TRY(search::read_exact(fd, tl));
      const uint64_t t = byte_codec::load_u64_le(tl.data());
      if (t > kMaxSpool || t > len - 8) return std::unexpected(inv("text term spool term length is invalid"));
      std::string term(static_cast<size_t>(t), '\0');
      VELK_TRY(search::read_exact(fd, {reinterpret_cast<uint8_t*>(term.data()), term.size()}));
      if (auto bad = velk::utf8_error_text(term)) {
        return std::unexpected(inv(fmt::format("text term is not utf8: {}", *bad)));
      }
      if (previous && term <= *previous) return std::unexpected(inv("text term spool is not strictly sorted"));
      if (i == 0) first = term;
      previous = std::move(term);
      VELK_TRY(search::seek_to(fd, p + len));
      at = p + len;
      entries.push_back({p, len, byte_codec::load_u32_le(frame.data() + 4)});
    }
    const BlockRef ref = VELK_TRY(write_dictionary_block(*out_, fd, entries, zstd_.get()));
    VELK_TRY(search::seek_to(fd, at));
    VELK_TRY(append_directory_record(first, *previous, ref));
    left -= n;
  }
  if (at != length) return std::unexpected(inv("text term spool has trailing bytes"));
  return AssemblerSummary{std::move(directory_), term_spool_length_, term_count_};
}

StorageResult<void> drain_occurrence_run(OccurrenceRun run, uint64_t memory_budget, TextOutputAssembler& assembler) {
  auto reader = VELK_TRY(OccurrenceRunReader::open(std::move(run), memory_budget));
  std::optional<Occurrence> previous;
  while (auto o = VELK_TRY(reader.next())) {
    if (previous && compare_occurrences(*previous, *o) >= 0) {
      return std::unexpected(inv("final text occurrence run is not strictly sorted"));
    }
    VELK_TRY(assembler.add_occurrence(*o));
    previous = std::move(o);
  }
  return assembler.finish_term();
}

}  // namespace velk::text_v3
