#include "storage/wal/segment_seal.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/byte_codec.h"
#include "core/checksum.h"
#include "core/runtime/runtime.h"
#include "storage/wal/wal_entry.h"
#include "storage/wal/wal_segment.h"

namespace velk::wal {

namespace {

// Chunks are sealed in runs of whole chunks of about this many bytes: the
// unit one thread copies and checksums, and the caller then digests while it
// is still in a cache.
constexpr std::size_t kRunBytes = std::size_t{1} << 20;
// From this many framed bytes pool threads seal runs beside the caller;
// below it the handoff costs more than it saves.
constexpr std::uint64_t kParallelFrom = std::uint64_t{4} << 20;
// Pool threads taken beyond the caller's. Few: a large commit builds its
// memtable state on the pool at the same time.
constexpr std::size_t kMaxHelpers = 3;

std::span<const std::uint8_t> as_span(const char* p, std::size_t n) {
  return {reinterpret_cast<const std::uint8_t*>(p), n};
}

// Copies `chunks` to `out` in order, fills in each record's CRC in the copy,
// and returns the CRC of the copy, each chunk checksummed while in cache.
std::uint32_t seal_chunks(std::span<const FramedChunk> chunks, char* out) {
  std::uint32_t crc = 0;
  for (const FramedChunk& c : chunks) {
    std::memcpy(out, c.data, c.used);
    for (std::size_t pos = 0; pos < c.used;) {
      char* rec = out + pos;
      const std::uint32_t len = byte_codec::load_u32_le(reinterpret_cast<const std::uint8_t*>(rec));
      SpanWriter(rec + 4).u32(checksum::crc32(as_span(rec + 8, 8 + std::size_t{len})));
      pos += kRecordHeaderSize + len;
    }
    crc = checksum::crc32_update(crc, as_span(out, c.used));
    out += c.used;
  }
  return crc;
}

// A segment body sealed in runs: whichever thread is free takes the next
// run, and the caller joins the runs' CRCs and digests them in order, each
// soon after it is written. The output's fresh pages are first touched by
// the thread that seals them, so their faults are taken in parallel too; a
// prefault by madvise would hold the address-space lock against the
// allocations of the memtable build that runs beside a large commit.
class SealRuns {
 public:
  SealRuns(std::span<const FramedChunk> chunks, char* body) : chunks_(chunks), body_(body) {
    std::size_t offset = 0;
    for (std::size_t first = 0; first < chunks.size();) {
      Run run{first, first, offset, 0};
      while (run.end < chunks.size() && run.bytes < kRunBytes) run.bytes += chunks[run.end++].used;
      runs_.push_back(run);
      offset += run.bytes;
      first = run.end;
    }
    crcs_.resize(runs_.size());
    done_ = std::make_unique<std::atomic<std::uint32_t>[]>(runs_.size());
  }

  std::size_t size() const { return runs_.size(); }
  std::span<const std::uint8_t> region(std::size_t i) const { return as_span(body_ + runs_[i].offset, runs_[i].bytes); }

  // Seals the next run nobody has taken; false when none is left.
  bool seal_next() {
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= runs_.size()) return false;
    const Run& r = runs_[i];
    crcs_[i] = seal_chunks(chunks_.subspan(r.first, r.end - r.first), body_ + r.offset);
    done_[i].store(1, std::memory_order_release);
    done_[i].notify_all();
    return true;
  }

  // Run `i`'s CRC once it is sealed, sealing later runs meanwhile.
  std::uint32_t wait(std::size_t i) {
    while (done_[i].load(std::memory_order_acquire) == 0) {
      if (!seal_next()) done_[i].wait(0, std::memory_order_acquire);
    }
    return crcs_[i];
  }

 private:
  struct Run {
    std::size_t first, end;     // chunk indexes
    std::size_t offset, bytes;  // in the body
  };
  std::span<const FramedChunk> chunks_;
  char* body_;
  std::vector<Run> runs_;
  std::vector<std::uint32_t> crcs_;
  std::unique_ptr<std::atomic<std::uint32_t>[]> done_;
  std::atomic<std::size_t> next_{0};
};

// The last sealed body's buffer, handed to the next seal once nothing else
// holds it (its put is done and no store kept the bytes): a bulk load seals
// segments of about one size, and fresh pages for each cost more than the
// copy into them. Larger buffers are not kept.
constexpr std::size_t kKeptBufferMax = std::size_t{32} << 20;

std::mutex spare_mu;
std::shared_ptr<std::string> spare;

std::shared_ptr<std::string> take_buffer(std::size_t total) {
  {
    std::lock_guard lock(spare_mu);
    // Held only here: nobody can reach it but through this slot.
    if (spare && spare.use_count() == 1 && spare->capacity() >= total) return std::exchange(spare, nullptr);
  }
  auto out = std::make_shared<std::string>();
  out->reserve(total);
  return out;
}

void keep_buffer(const std::shared_ptr<std::string>& buffer) {
  if (buffer->capacity() > kKeptBufferMax) return;
  std::lock_guard lock(spare_mu);
  spare = buffer;
}

std::size_t helper_count(std::uint64_t framed_bytes, std::size_t runs) {
  if (framed_bytes < kParallelFrom || runs < 2) return 0;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min({kMaxHelpers, cores - 1, runs - 1});
}

// Seals the body and footer of the segment at `seg` (`size` bytes, header
// written) and returns its digest.
std::uint64_t seal_body(std::span<const FramedChunk> chunks, std::uint64_t framed_bytes, char* seg,
                        std::size_t size) {
  SealRuns runs(chunks, seg + kHeaderSize);
  // Helpers run on the blocking pool, or here at once when it has no thread
  // free, so a seal on a full pool never waits for work nobody will take.
  std::vector<runtime::Future<void>> helpers;
  auto& rt = runtime::Runtime::current_or_global();
  for (std::size_t i = helper_count(framed_bytes, runs.size()); i > 0; --i) {
    helpers.push_back(rt.spawn_blocking_or_inline([&runs] {
      while (runs.seal_next()) {
      }
    }));
  }
  const auto header = as_span(seg, kHeaderSize);
  checksum::Xxh3Hasher digest;
  digest.update(header);
  std::uint32_t body_crc = checksum::crc32(header);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const std::uint32_t crc = runs.wait(i);
    body_crc = checksum::crc32_combine(body_crc, crc, runs.region(i).size());
    digest.update(runs.region(i));
  }
  // A helper holds `runs` until it finds nothing left; one dropped by a
  // shut-down runtime never took a run.
  for (auto& h : helpers) h.wait();
  char* footer = seg + size - kFooterSize;
  write_footer(footer, body_crc);
  digest.update(as_span(footer, kFooterSize));
  return digest.digest();
}

}  // namespace

SealedSegment seal_framed_chunks(std::span<const FramedChunk> chunks, std::uint32_t count, std::uint64_t first_lsn) {
  std::uint64_t framed_bytes = 0;
  for (const FramedChunk& c : chunks) framed_bytes += c.used;
  const std::size_t total = kHeaderSize + framed_bytes + kFooterSize;
  SealedSegment sealed;
  // Reserved first (take_buffer): libstdc++ 12 records a wrong capacity
  // when resize_and_overwrite itself has to grow the string. The parts are
  // then written in place, with no zero fill first.
  std::shared_ptr<std::string> out = take_buffer(total);
  out->resize_and_overwrite(total, [&](char* p, std::size_t n) {
    write_header(p, count, first_lsn);
    sealed.xxh3 = seal_body(chunks, framed_bytes, p, n);
    return n;
  });
  keep_buffer(out);
  sealed.bytes = Bytes(std::shared_ptr<const std::string>(std::move(out)));
  return sealed;
}

}  // namespace velk::wal
