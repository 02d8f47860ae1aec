#include "storage/index/secondary_index_sorter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/checksum.h"
#include "core/env.h"
#include "core/text.h"

namespace velk {

namespace {

constexpr size_t kRecordHeader = 28;
constexpr uint64_t kRecordCharge = 64;
constexpr size_t kMaxLevelRuns = 31;

StorageError invariant(const char* message) { return StorageError::invariant(message); }

uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void put_u32(std::string& out, uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}

uint32_t record_crc(uint32_t ordinal, const IndexNodeKey& id, std::string_view key) {
  uint8_t ord[4];
  std::memcpy(ord, &ordinal, 4);
  uint32_t crc = checksum::crc32_update(0, ord);
  crc = checksum::crc32_update(crc, id);
  return checksum::crc32_update(crc, std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
}

// Buffered run output: records collect in `buffer` and leave in 64 KiB writes.
constexpr size_t kRunWriteBytes = 65536;

StorageResult<void> drain(SpoolFile& file, std::string& buffer) {
  if (buffer.empty()) return {};
  VELK_TRY(file.write_all(buffer));
  buffer.clear();
  return {};
}

StorageResult<void> seal_run(SpoolFile& file, std::string& buffer) {
  VELK_TRY(drain(file, buffer));
  VELK_TRY(file.sync());
  VELK_TRY(file.rewind());
  return {};
}

}  // namespace

StorageError secondary_index_buffer_overflow_error() {
  return StorageError::invariant("secondary-index sort buffer exceeds usize");
}

int compare_scratch_records(const ScratchRecord& a, const ScratchRecord& b) {
  if (a.ordinal != b.ordinal) return a.ordinal < b.ordinal ? -1 : 1;
  size_t n = std::min(a.key.size(), b.key.size());
  if (int c = n ? std::memcmp(a.key.data(), b.key.data(), n) : 0; c != 0) return c < 0 ? -1 : 1;
  if (a.key.size() != b.key.size()) return a.key.size() < b.key.size() ? -1 : 1;
  int c = std::memcmp(a.id.data(), b.id.data(), 16);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// ---- the merged stream ----

bool SortedScratchStream::HeadAfter::operator()(const Head& a, const Head& b) const {
  int c = compare_scratch_records(a.record, b.record);
  if (c != 0) return c > 0;
  return a.run > b.run;
}

StorageResult<SortedScratchStream> SortedScratchStream::over_runs(std::vector<SortRun> runs) {
  SortedScratchStream s;
  s.runs_ = std::move(runs);
  for (size_t p = 0; p < s.runs_.size(); ++p) VELK_TRY(s.read_record(p));  // `s` closes its runs on failure
  return s;
}

StorageResult<void> SortedScratchStream::read_record(size_t p) {
  SortRun& run = runs_[p];
  if (run.remaining == 0) {
    auto byte = run.input.read_byte(run.file.fd());
    if (!byte) return std::unexpected(StorageError(std::move(byte).error()));
    if (*byte) return std::unexpected(invariant("secondary-index scratch run has trailing bytes"));
    return {};
  }
  uint8_t head[kRecordHeader];
  VELK_TRY(run.input.read_exact(run.file.fd(), head));
  ScratchRecord rec;
  rec.ordinal = load_u32(head);
  uint32_t key_len = load_u32(head + 4);
  std::memcpy(rec.id.data(), head + 8, 16);
  uint32_t crc = load_u32(head + 24);
  if (key_len >= 65536) return std::unexpected(invariant("secondary-index scratch key exceeds paged wire limit"));
  rec.key.resize(key_len);
  VELK_TRY(run.input.read_exact(run.file.fd(), std::span(reinterpret_cast<uint8_t*>(rec.key.data()), key_len)));
  if (record_crc(rec.ordinal, rec.id, rec.key) != crc)
    return std::unexpected(invariant("secondary-index scratch checksum mismatch"));
  --run.remaining;
  heap_.push_back(Head{std::move(rec), p});
  std::push_heap(heap_.begin(), heap_.end(), HeadAfter{});
  return {};
}

StorageResult<std::optional<ScratchRecord>> SortedScratchStream::next(const runtime::QueryContext* ctx) {
  if (ctx && ctx->deadline_passed()) return std::unexpected(StorageError::timeout());
  if (heap_.empty()) return std::optional<ScratchRecord>();
  std::pop_heap(heap_.begin(), heap_.end(), HeadAfter{});
  Head head = std::move(heap_.back());
  heap_.pop_back();
  VELK_TRY(read_record(head.run));
  return std::optional<ScratchRecord>(std::move(head.record));
}

void SortedScratchStream::release() {
  heap_.clear();
  runs_.clear();
}

// ---- the sorter ----

StorageResult<SecondaryIndexSorter> SecondaryIndexSorter::from_env() {
  return from_setting(std::getenv("VELKDB_SIDECAR_SORT_MEMORY_BYTES"));
}

StorageResult<SecondaryIndexSorter> SecondaryIndexSorter::from_setting(const char* value) {
  if (!value) return SecondaryIndexSorter(kDefaultSidecarSortMemoryBytes);
  std::string_view text(value);
  if (!text::is_valid_utf8(text))
    return std::unexpected(StorageError::precondition("VELKDB_SIDECAR_SORT_MEMORY_BYTES is not valid UTF-8"));
  auto n = parse_u64_strict(text);
  if (!n)
    return std::unexpected(
        StorageError::precondition(fmt::format("invalid VELKDB_SIDECAR_SORT_MEMORY_BYTES={}: {}", text, n.error())));
  if (*n < kMinSidecarSortMemoryBytes)
    return std::unexpected(StorageError::precondition(
        fmt::format("external pair sort memory must be at least {} bytes", kMinSidecarSortMemoryBytes)));
  return SecondaryIndexSorter(*n);
}

StorageResult<void> SecondaryIndexSorter::push(uint32_t ordinal, std::string_view key, const IndexNodeKey& id) {
  if (key.size() > kMaxScratchKeyBytes)
    return std::unexpected(invariant("secondary-index key exceeds paged wire limit"));
  const uint64_t charge = key.size() + kRecordCharge;
  const uint64_t would = buffered_ > UINT64_MAX - charge ? UINT64_MAX : buffered_ + charge;
  if (!records_.empty() && would > budget_) VELK_TRY(spill_run());
  if (buffered_ > UINT64_MAX - charge) return std::unexpected(secondary_index_buffer_overflow_error());
  records_.push_back(ScratchRecord{ordinal, std::string(key), id});
  buffered_ += charge;
  return {};
}

StorageResult<void> SecondaryIndexSorter::write_record(SpoolFile& file, std::string& buffer, const ScratchRecord& r) {
  if (r.key.size() > UINT32_MAX) return std::unexpected(invariant("secondary-index scratch key exceeds u32"));
  put_u32(buffer, r.ordinal);
  put_u32(buffer, static_cast<uint32_t>(r.key.size()));
  buffer.append(reinterpret_cast<const char*>(r.id.data()), 16);
  put_u32(buffer, record_crc(r.ordinal, r.id, r.key));
  buffer.append(r.key);
  if (buffer.size() >= kRunWriteBytes) VELK_TRY(drain(file, buffer));
  return {};
}

StorageResult<void> SecondaryIndexSorter::spill_run() {
  if (records_.empty()) return {};
  const auto before = [](const ScratchRecord& a, const ScratchRecord& b) { return compare_scratch_records(a, b) < 0; };
  // Records often come in order (a label index fed nodes by id): a sorted
  // buffer stays as it is. Records that compare equal are equal, so any
  // sort of it is this same sequence.
  // VELKDB_SCRATCH_SORT_ALWAYS=1 sorts every buffer, for comparing the roads.
  const bool sort_always = env::switch_on("VELKDB_SCRATCH_SORT_ALWAYS");
  if (sort_always || !std::is_sorted(records_.begin(), records_.end(), before)) {
    std::sort(records_.begin(), records_.end(), before);
  }
  SortRun run;
  std::string buffer;
  for (const auto& r : records_) VELK_TRY(write_record(run.file, buffer, r));
  VELK_TRY(seal_run(run.file, buffer));
  run.remaining = records_.size();
  records_ = {};
  buffered_ = 0;
  return file_run(std::move(run), 0);
}

StorageResult<void> SecondaryIndexSorter::file_run(SortRun run, size_t level) {
  for (;;) {
    if (levels_.size() <= level) levels_.resize(level + 1);
    levels_[level].push_back(std::move(run));
    if (levels_[level].size() <= kMaxLevelRuns) return {};
    std::vector<SortRun> full = std::move(levels_[level]);
    levels_[level].clear();
    run = VELK_TRY(merge_runs(std::move(full)));
    ++level;
  }
}

StorageResult<SortRun> SecondaryIndexSorter::merge_runs(std::vector<SortRun> runs) {
  uint64_t total = 0;
  for (const auto& r : runs) {
    if (total > UINT64_MAX - r.remaining) return std::unexpected(invariant("secondary-index run count exceeds u64"));
    total += r.remaining;
  }
  SortedScratchStream stream = VELK_TRY(SortedScratchStream::over_runs(std::move(runs)));
  SortRun out;
  std::string buffer;
  uint64_t written = 0;
  for (;;) {
    auto rec = VELK_TRY(stream.next());
    if (!rec) break;
    VELK_TRY(write_record(out.file, buffer, *rec));
    ++written;
  }
  if (written != total) return std::unexpected(invariant("secondary-index merge lost scratch records"));
  stream.release();
  VELK_TRY(seal_run(out.file, buffer));
  out.remaining = total;
  return out;
}

std::vector<size_t> SecondaryIndexSorter::level_sizes() const {
  std::vector<size_t> out;
  for (const auto& l : levels_) out.push_back(l.size());
  return out;
}

StorageResult<SortedScratchStream> SecondaryIndexSorter::finish() && {
  VELK_TRY(spill_run());
  std::vector<SortRun> runs;
  for (auto& level : levels_)
    for (auto& r : level) runs.push_back(std::move(r));
  levels_.clear();
  while (runs.size() > kMaxSortFanIn) {
    std::vector<SortRun> merged;
    for (size_t i = 0; i < runs.size(); i += kMaxSortFanIn) {
      std::vector<SortRun> group;
      for (size_t j = i; j < std::min(runs.size(), i + kMaxSortFanIn); ++j) group.push_back(std::move(runs[j]));
      merged.push_back(VELK_TRY(merge_runs(std::move(group))));
    }
    runs = std::move(merged);
  }
  return SortedScratchStream::over_runs(std::move(runs));
}

}  // namespace velk
