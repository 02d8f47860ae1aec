// Node upserts staged in bulk: their records written on a few threads and
// framed apart, then staged in order.

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/runtime.h"
#include "storage/session/writer_session.h"

namespace velk {

namespace {

// Fewer rows are written here, one by one: the hand-offs would cost more.
constexpr size_t kFramedFrom = 1024;
constexpr size_t kRowsPerSlice = 1024;
constexpr size_t kMaxHelpers = 3;

}  // namespace

StorageResult<void> WriterSession::upsert_nodes(std::string_view label, size_t count,
                                                const std::function<const NodeId&(size_t)>& id_at,
                                                const std::function<const PropertyMap&(size_t)>& properties_at) {
  NodeWriteRecord rec;
  auto one_by_one = [&](size_t from, size_t end) -> StorageResult<void> {
    for (size_t i = from; i < end; ++i) {
      rec.properties = properties_at(i);
      VELK_TRY(upsert_node(label, id_at(i), rec));
    }
    return {};
  };
  // With unique tables each row's keys are registered as it is staged.
  if (count < kFramedFrom || unique_index_->has_tables()) return one_by_one(0, count);
  // The first row interns the label, failing as any row would should the
  // LSNs or the dictionary run out.
  VELK_TRY(one_by_one(0, 1));
  auto interned = label_dict_.intern(label);
  if (!interned) return std::unexpected(StorageError(interned.error()));
  const uint32_t labels[] = {*interned};

  const size_t rows = count - 1;
  // Room for every row's place at once, not regrown part by part.
  pending_wal_.reserve(rows);
  const size_t slices = std::max<size_t>(rows / kRowsPerSlice, 1);
  // Rows [from, end) of each slice, framed under the LSNs they are expected
  // to take; a row whose record cannot be written ends its slice's part.
  struct Slice {
    size_t from = 0, end = 0;
    wal::SegmentBuilder part;
    std::optional<size_t> failed;
  };
  std::vector<Slice> parts(slices);
  const uint64_t first_lsn = next_lsn_;
  auto frame = [&](size_t s) {
    Slice& slice = parts[s];
    slice.from = 1 + rows * s / slices;
    slice.end = 1 + rows * (s + 1) / slices;
    slice.part.reserve(slice.end - slice.from);
    std::string scratch;
    for (size_t i = slice.from; i < slice.end; ++i) {
      if (!write_node_record(properties_at(i), 0, labels, scratch)) {
        slice.failed = i;
        return;
      }
      slice.part.add(MemKey::node(id_at(i)), std::optional<std::string_view>(scratch), first_lsn + (i - 1));
    }
  };
  // Slices go to whichever thread asks next, this one included, so a
  // helper that is slow to start (the pool is busy beside a commit) leaves
  // its share here rather than keeping this thread waiting. A helper that
  // starts after the last slice was taken finds nothing and touches no more
  // than the claims.
  struct Claims {
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
  };
  auto claims = std::make_shared<Claims>();
  auto work = [claims, &frame, slices] {
    for (size_t s; (s = claims->next.fetch_add(1, std::memory_order_relaxed)) < slices;) {
      frame(s);
      claims->done.fetch_add(1, std::memory_order_release);
      claims->done.notify_all();
    }
  };
  runtime::Runtime& rt = runtime::Runtime::current_or_global();
  for (size_t h = std::min({kMaxHelpers, runtime::usable_cpus() - 1, slices - 1}); h > 0; --h) {
    (void)rt.spawn_blocking_or_inline(work);
  }
  work();
  for (size_t d; (d = claims->done.load(std::memory_order_acquire)) < slices;) claims->done.wait(d);
  for (Slice& slice : parts) {
    const size_t framed = slice.part.size();
    const bool staged = VELK_TRY(stage_framed(
        std::move(slice.part), [&](size_t i) { return MemKey::node(id_at(slice.from + i)); }, *interned));
    // Too few LSNs left for the part, or a row that did not write: from
    // there on row by row, which fails where the old road fails.
    if (!staged) return one_by_one(slice.from, count);
    if (slice.failed) return one_by_one(slice.from + framed, count);
  }
  return {};
}

}  // namespace velk
