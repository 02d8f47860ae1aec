#include "storage/search/text_v3_runs.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "core/byte_codec.h"
#include "core/checksum.h"
#include "core/text.h"
#include "storage/search/spool_io.h"

namespace velk::text_v3 {

namespace {

static_assert(std::endian::native == std::endian::little);

const text_v4::RunFileLabels kLabels{"VFTXRUN1",
                                     "text occurrence run length overflows u64",
                                     "text occurrence run count overflows u64",
                                     "text occurrence run file length overflows u64",
                                     "text occurrence run length does not match its header",
                                     "text occurrence run magic mismatch",
                                     "text occurrence run payload length is inconsistent",
                                     "text occurrence run record is truncated",
                                     "text occurrence run has trailing or missing payload bytes",
                                     "text occurrence run checksum mismatch"};

StorageError inv(std::string_view m) { return StorageError::invariant(m); }

template <class T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

int compare_occurrences(const Occurrence& a, const Occurrence& b) {
  if (int c = a.term.compare(b.term); c != 0) return c < 0 ? -1 : 1;
  if (a.ordinal != b.ordinal) return three_way(a.ordinal, b.ordinal);
  if (a.position != b.position) return three_way(a.position, b.position);
  return three_way(a.document_length, b.document_length);
}

bool same_token(const Occurrence& a, const Occurrence& b) {
  return a.ordinal == b.ordinal && a.position == b.position && a.term == b.term;
}

StorageResult<text_v4::TextV4RunWriter> create_occurrence_run(const std::optional<std::filesystem::path>& spool_dir) {
  return text_v4::TextV4RunWriter::create(spool_dir, kLabels);
}

StorageResult<void> write_occurrence_record(text_v4::TextV4RunWriter& w, const Occurrence& o) {
  if (o.term.size() > UINT32_MAX) return std::unexpected(inv("text occurrence term exceeds u32 bytes"));
  const uint32_t len = static_cast<uint32_t>(o.term.size());
  char head[4];
  std::memcpy(head, &len, 4);
  char tail[12];
  std::memcpy(tail, &o.ordinal, 4);
  std::memcpy(tail + 4, &o.position, 4);
  std::memcpy(tail + 8, &o.document_length, 4);
  VELK_TRY(w.put(std::string_view(head, 4)));
  VELK_TRY(w.put(o.term));
  VELK_TRY(w.put(std::string_view(tail, 12)));
  return w.end_record();
}

StorageResult<OccurrenceRun> finish_occurrence_run(text_v4::TextV4RunWriter& w) { return w.finish(); }

StorageResult<OccurrenceRunReader> OccurrenceRunReader::open(OccurrenceRun run, uint64_t memory_budget) {
  return OccurrenceRunReader(VELK_TRY(text_v4::RunPayloadReader::open(std::move(run), kLabels)), memory_budget);
}

StorageResult<uint32_t> OccurrenceRunReader::take_u32() {
  uint32_t v;
  char b[4];
  VELK_TRY(payload_.take(b, 4));
  std::memcpy(&v, b, 4);
  return v;
}

StorageResult<std::optional<Occurrence>> OccurrenceRunReader::next() {
  using R = std::optional<Occurrence>;
  if (VELK_TRY(payload_.at_end())) return R();
  const uint32_t n = VELK_TRY(take_u32());
  if (uint64_t{n} + 40 > budget_) {
    return std::unexpected(
        inv(fmt::format("text occurrence run record requires {} bytes, exceeding its build limit", uint64_t{n} + 40)));
  }
  const uint64_t left = payload_.remaining();
  if ((left < 12 ? 0 : left - 12) < n) {
    return std::unexpected(inv("text occurrence run term length exceeds remaining payload"));
  }
  Occurrence o;
  o.term.resize(n);
  VELK_TRY(payload_.take(o.term.data(), n));
  if (!text::is_valid_utf8(o.term)) return std::unexpected(inv("text occurrence run term is not UTF-8"));
  o.ordinal = VELK_TRY(take_u32());
  o.position = VELK_TRY(take_u32());
  o.document_length = VELK_TRY(take_u32());
  if (o.position >= o.document_length) {
    return std::unexpected(inv("text occurrence run position exceeds document length"));
  }
  payload_.count_record();
  return R(std::move(o));
}

StorageResult<OccurrenceRun> merge_occurrence_runs(OccurrenceRun a, OccurrenceRun b,
                                                   const std::optional<std::filesystem::path>& spool_dir,
                                                   uint64_t memory_budget) {
  auto ra = VELK_TRY(OccurrenceRunReader::open(std::move(a), memory_budget));
  auto rb = VELK_TRY(OccurrenceRunReader::open(std::move(b), memory_budget));
  auto out = VELK_TRY(create_occurrence_run(spool_dir));
  auto ha = VELK_TRY(ra.next());
  auto hb = VELK_TRY(rb.next());
  std::optional<Occurrence> last;
  while (ha || hb) {
    bool take_a = false;
    if (ha && hb) {
      if (same_token(*ha, *hb)) {
        return std::unexpected(inv("duplicate text occurrence encountered while merging runs"));
      }
      take_a = compare_occurrences(*ha, *hb) < 0;
    } else {
      take_a = ha.has_value();
    }
    auto& head = take_a ? ha : hb;
    if (last && compare_occurrences(*last, *head) >= 0) {
      return std::unexpected(inv("text occurrence merge produced non-increasing records"));
    }
    VELK_TRY(write_occurrence_record(out, *head));
    last = std::move(head);
    if (take_a) {
      ha = VELK_TRY(ra.next());
    } else {
      hb = VELK_TRY(rb.next());
    }
  }
  return finish_occurrence_run(out);
}

}  // namespace velk::text_v3
