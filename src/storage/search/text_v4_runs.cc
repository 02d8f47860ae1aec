#include "storage/search/text_v4_runs.h"

#include <bit>
#include <cstring>
#include <sys/stat.h>

#include "core/byte_codec.h"
#include "core/checksum.h"
#include "core/text.h"
#include "storage/search/spool_io.h"

namespace velk::text_v4 {

namespace {

// Records are laid out with memcpy; the format is little-endian.
static_assert(std::endian::native == std::endian::little);

constexpr std::string_view kRunMagic = "VFT4RUN1";
constexpr uint64_t kRunHeaderLen = 28;
constexpr size_t kRunBuffer = 16384;
// Bytes a record takes beyond its term: length, tag, value, two words, a byte.
constexpr uint64_t kRecordFixedLen = 22;
// What the sort buffer charges a record beyond its term.
constexpr uint64_t kRecordCharge = 48;

StorageError inv(std::string_view m) { return StorageError::invariant(m); }

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

template <class T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

uint8_t tag_of(TextV4SortRecord::Kind k) {
  switch (k) {
    case TextV4SortRecord::Kind::TermDelta: return 1;
    case TextV4SortRecord::Kind::Occurrence: return 2;
    case TextV4SortRecord::Kind::FilterPosting: return 3;
    case TextV4SortRecord::Kind::ReconciledTermDelta: return 4;
  }
  return 0;
}

}  // namespace

const RunFileLabels kTextV4RunLabels{kRunMagic,
                                     "text v4 run length overflows",
                                     "text v4 run count overflows",
                                     "text v4 run total length overflows",
                                     "text v4 run file length mismatch",
                                     "text v4 run magic mismatch",
                                     "text v4 run header length mismatch",
                                     "text v4 run record is truncated",
                                     "text v4 run has trailing payload",
                                     "text v4 run checksum mismatch"};

TextV4SortRecord TextV4SortRecord::filter_posting(std::string key, uint64_t ordinal) {
  TextV4SortRecord r;
  r.term = std::move(key);
  r.kind = Kind::FilterPosting;
  r.value = ordinal;
  return r;
}

TextV4SortRecord TextV4SortRecord::term_delta(std::string term, int8_t sign, uint64_t mutation) {
  TextV4SortRecord r;
  r.term = std::move(term);
  r.kind = Kind::TermDelta;
  r.value = mutation;
  r.sign = sign;
  return r;
}

TextV4SortRecord TextV4SortRecord::reconciled_term_delta(std::string term, int64_t delta) {
  TextV4SortRecord r;
  r.term = std::move(term);
  r.kind = Kind::ReconciledTermDelta;
  r.value = static_cast<uint64_t>(delta);
  return r;
}

TextV4SortRecord TextV4SortRecord::occurrence(std::string term, uint32_t position, uint32_t document_length,
                                              uint64_t ordinal) {
  TextV4SortRecord r;
  r.term = std::move(term);
  r.kind = Kind::Occurrence;
  r.value = ordinal;
  r.position = position;
  r.document_length = document_length;
  return r;
}

int TextV4SortRecord::compare(const TextV4SortRecord& a, const TextV4SortRecord& b) {
  if (int c = a.term.compare(b.term); c != 0) return c < 0 ? -1 : 1;
  if (a.kind != b.kind) return three_way(a.kind, b.kind);
  switch (a.kind) {
    case Kind::FilterPosting: return three_way(a.value, b.value);
    case Kind::TermDelta:
      if (a.value != b.value) return three_way(a.value, b.value);
      return three_way(a.sign, b.sign);
    case Kind::ReconciledTermDelta: return three_way(static_cast<int64_t>(a.value), static_cast<int64_t>(b.value));
    case Kind::Occurrence:
      if (a.value != b.value) return three_way(a.value, b.value);
      if (a.position != b.position) return three_way(a.position, b.position);
      return three_way(a.document_length, b.document_length);
  }
  return 0;
}

StorageResult<TextV4RunWriter> TextV4RunWriter::create(const std::optional<std::filesystem::path>& spool_dir,
                                                       const RunFileLabels& labels) {
  auto file = VELK_TRY(search::create_spool_file(spool_dir));
  const std::array<uint8_t, kRunHeaderLen> zeros{};
  VELK_TRY(search::write_all(file.fd(), zeros));
  return TextV4RunWriter(std::move(file), labels);
}

StorageResult<void> TextV4RunWriter::put(std::string_view bytes) {
  if (payload_len_ > UINT64_MAX - bytes.size()) return std::unexpected(inv(labels_->length_overflow));
  payload_len_ += bytes.size();
  buffer_ += bytes;
  if (buffer_.size() >= kRunBuffer) VELK_TRY(flush());
  return {};
}

// The CRC runs over whole buffers: per-field updates cost more than the I/O.
StorageResult<void> TextV4RunWriter::flush() {
  crc_ = checksum::crc32_update(crc_, bytes_of(buffer_));
  VELK_TRY(search::write_all(file_.fd(), bytes_of(buffer_)));
  buffer_.clear();
  return {};
}

StorageResult<void> TextV4RunWriter::write_record(const TextV4SortRecord& r) {
  if (r.term.size() > UINT32_MAX) return std::unexpected(StorageError::precondition("text v4 run term exceeds u32"));
  // Fixed fields around the term, built on the stack: runs rewrite every
  // record once per merge level.
  const uint32_t len = static_cast<uint32_t>(r.term.size());
  char prefix[4];
  std::memcpy(prefix, &len, 4);
  char fixed[kRecordFixedLen - 4];
  fixed[0] = static_cast<char>(tag_of(r.kind));
  std::memcpy(fixed + 1, &r.value, 8);
  std::memcpy(fixed + 9, &r.position, 4);
  std::memcpy(fixed + 13, &r.document_length, 4);
  fixed[17] = r.kind == TextV4SortRecord::Kind::TermDelta ? static_cast<char>(r.sign) : 0;
  const uint64_t total = kRecordFixedLen + r.term.size();
  if (payload_len_ > UINT64_MAX - total) return std::unexpected(inv(labels_->length_overflow));
  payload_len_ += total;
  buffer_.append(prefix, 4).append(r.term).append(fixed, sizeof fixed);
  if (buffer_.size() >= kRunBuffer) VELK_TRY(flush());
  return end_record();
}

StorageResult<void> TextV4RunWriter::end_record() {
  if (count_ == UINT64_MAX) return std::unexpected(inv(labels_->count_overflow));
  ++count_;
  return {};
}

StorageResult<TextV4Run> TextV4RunWriter::finish() {
  VELK_TRY(flush());
  byte_codec::ByteWriter h(kRunHeaderLen);
  h.raw(labels_->magic);
  h.u64(count_);
  h.u64(payload_len_);
  h.u32(crc_);
  VELK_TRY(search::seek_to(file_.fd(), 0));
  VELK_TRY(search::write_all(file_.fd(), h.view()));
  if (payload_len_ > UINT64_MAX - kRunHeaderLen) return std::unexpected(inv(labels_->total_overflow));
  const uint64_t total = payload_len_ + kRunHeaderLen;
  if (VELK_TRY(search::file_length(file_.fd())) != total) return std::unexpected(inv(labels_->length_mismatch));
  VELK_TRY(search::seek_to(file_.fd(), 0));
  return TextV4Run{std::move(file_), total};
}

StorageResult<RunPayloadReader> RunPayloadReader::open(TextV4Run run, const RunFileLabels& labels) {
  VELK_TRY(search::seek_to(run.file.fd(), 0));
  std::array<uint8_t, kRunHeaderLen> h;
  VELK_TRY(search::read_exact(run.file.fd(), h));
  if (std::memcmp(h.data(), labels.magic.data(), 8) != 0) return std::unexpected(inv(labels.magic_mismatch));
  RunPayloadReader r(std::move(run), labels);
  std::memcpy(&r.count_, h.data() + 8, 8);
  std::memcpy(&r.payload_len_, h.data() + 16, 8);
  std::memcpy(&r.expected_crc_, h.data() + 24, 4);
  if (r.payload_len_ > UINT64_MAX - kRunHeaderLen) return std::unexpected(inv(labels.length_overflow));
  const uint64_t actual = VELK_TRY(search::file_length(r.run_.file.fd()));
  if (r.run_.length != r.payload_len_ + kRunHeaderLen || actual != r.run_.length) {
    return std::unexpected(inv(labels.header_mismatch));
  }
  return r;
}

StorageResult<void> RunPayloadReader::take(char* out, size_t n) {
  if (payload_len_ - consumed_ < n) return std::unexpected(inv(labels_->truncated));
  size_t done = 0;
  while (done < n) {
    if (buffer_pos_ == buffer_.size()) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kRunBuffer, payload_len_ - consumed_ - done));
      buffer_.resize(want);
      VELK_TRY(search::read_exact(run_.file.fd(), {reinterpret_cast<uint8_t*>(buffer_.data()), want}));
      // Every loaded byte is payload; the end check compares the CRC only
      // once all of it was consumed.
      crc_ = checksum::crc32_update(crc_, bytes_of(buffer_));
      buffer_pos_ = 0;
    }
    const size_t k = std::min(n - done, buffer_.size() - buffer_pos_);
    std::memcpy(out + done, buffer_.data() + buffer_pos_, k);
    buffer_pos_ += k;
    done += k;
  }
  consumed_ += n;
  return {};
}

StorageResult<bool> RunPayloadReader::at_end() {
  if (read_ != count_) return false;
  if (finished_) return true;
  if (consumed_ != payload_len_) return std::unexpected(inv(labels_->trailing));
  if (crc_ != expected_crc_) return std::unexpected(inv(labels_->checksum));
  finished_ = true;
  return true;
}

StorageResult<TextV4RunReader> TextV4RunReader::open(TextV4Run run, uint64_t record_limit) {
  return TextV4RunReader(VELK_TRY(RunPayloadReader::open(std::move(run), kTextV4RunLabels)), record_limit);
}

StorageResult<std::optional<TextV4SortRecord>> TextV4RunReader::next_record() {
  TextV4SortRecord r;
  if (!VELK_TRY(next_into(r))) return std::optional<TextV4SortRecord>();
  return std::optional<TextV4SortRecord>(std::move(r));
}

StorageResult<bool> TextV4RunReader::next_into(TextV4SortRecord& r) {
  if (VELK_TRY(payload_.at_end())) return false;
  uint32_t len = 0;
  if (const char* at = payload_.take_in_place(4)) {
    std::memcpy(&len, at, 4);
  } else {
    VELK_TRY(payload_.take(reinterpret_cast<char*>(&len), 4));
  }
  // Charged as the sort buffer admitted it, so every accepted record reads back.
  if (uint64_t{len} + kRecordCharge > limit_) {
    return std::unexpected(inv("text v4 run record exceeds configured build budget"));
  }
  const uint64_t remaining = payload_.remaining();
  if (remaining < kRecordFixedLen - 4 || len > remaining - (kRecordFixedLen - 4)) {
    return std::unexpected(inv("text v4 run term exceeds remaining payload"));
  }
  if (const char* at = payload_.take_in_place(len)) {
    r.term.assign(at, len);
  } else {
    r.term.resize(len);
    VELK_TRY(payload_.take(r.term.data(), len));
  }
  char fixed[18];
  if (const char* at = payload_.take_in_place(sizeof fixed)) {
    std::memcpy(fixed, at, sizeof fixed);
  } else {
    VELK_TRY(payload_.take(fixed, sizeof fixed));
  }
  const auto tag = static_cast<uint8_t>(fixed[0]);
  // Filter sort keys hold binary lengths and values; only tokens are text.
  if (tag != 3 && !text::is_valid_utf8(r.term)) return std::unexpected(inv("text v4 run term is not UTF-8"));
  std::memcpy(&r.value, fixed + 1, 8);
  std::memcpy(&r.position, fixed + 9, 4);
  std::memcpy(&r.document_length, fixed + 13, 4);
  const auto c = static_cast<uint8_t>(fixed[17]);
  bool ok = false;
  r.sign = 0;
  switch (tag) {
    case 1:
      ok = r.position == 0 && r.document_length == 0 && (c == 0x01 || c == 0xff);
      r.kind = TextV4SortRecord::Kind::TermDelta;
      r.sign = c == 0x01 ? 1 : -1;
      break;
    case 2:
      ok = r.position < r.document_length && c == 0;
      r.kind = TextV4SortRecord::Kind::Occurrence;
      break;
    case 3:
    case 4:
      ok = r.position == 0 && r.document_length == 0 && c == 0;
      r.kind = tag == 3 ? TextV4SortRecord::Kind::FilterPosting : TextV4SortRecord::Kind::ReconciledTermDelta;
      break;
    default: break;
  }
  if (!ok) return std::unexpected(inv("text v4 run record tag/body is invalid"));
  payload_.count_record();
  return true;
}

StorageResult<void> merge_runs_into(TextV4Run a, TextV4Run b, uint64_t record_limit, const RecordSink& out) {
  auto ra = VELK_TRY(TextV4RunReader::open(std::move(a), record_limit));
  auto rb = VELK_TRY(TextV4RunReader::open(std::move(b), record_limit));
  // Two slots per input and one for the record written last, swapped, so
  // that term buffers are reused instead of allocated per record.
  TextV4SortRecord x, y, last;
  bool has_x = VELK_TRY(ra.next_into(x));
  bool has_y = VELK_TRY(rb.next_into(y));
  bool has_last = false;
  while (has_x || has_y) {
    bool take_x = false;
    if (has_x && has_y) {
      const int c = TextV4SortRecord::compare(x, y);
      if (c == 0) return std::unexpected(inv("duplicate text v4 record encountered while merging"));
      take_x = c < 0;
    } else {
      take_x = has_x;
    }
    auto& chosen = take_x ? x : y;
    if (has_last && !(last < chosen)) return std::unexpected(inv("text v4 run merge produced non-increasing records"));
    VELK_TRY(out(chosen));
    std::swap(last, chosen);
    has_last = true;
    if (take_x) {
      has_x = VELK_TRY(ra.next_into(x));
    } else {
      has_y = VELK_TRY(rb.next_into(y));
    }
  }
  return {};
}

StorageResult<TextV4Run> merge_runs(TextV4Run a, TextV4Run b, const std::optional<std::filesystem::path>& spool_dir,
                                    uint64_t record_limit) {
  auto out = VELK_TRY(TextV4RunWriter::create(spool_dir));
  VELK_TRY(merge_runs_into(std::move(a), std::move(b), record_limit,
                           [&](const TextV4SortRecord& r) { return out.write_record(r); }));
  return out.finish();
}

}  // namespace velk::text_v4
