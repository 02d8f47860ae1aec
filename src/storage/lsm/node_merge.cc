#include "storage/lsm/node_merge.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <queue>
#include <tuple>
#include <utility>

#include "core/checksum.h"
#include "core/env.h"
#include "core/runtime/runtime.h"
#include "storage/index/node_record_stream.h"
#include "storage/lsm_base/compaction_settings.h"
#include "storage/lsm_base/node_merge_cursor.h"
#include "storage/lsm/node_row_sinks.h"
#include "storage/record/node_record_match.h"

namespace velk {

namespace {

class NodeMerge {
 public:
  explicit NodeMerge(NodeMergeInput input) : in_(std::move(input)) {}
  // The lanes' threads read this object.
  ~NodeMerge() { (void)close_lanes(); }

  StorageResult<NodeMergeResult> run() {
    started_ = Clock::now();
    VELK_TRY(setup());
    if (auto merged = merge(); !merged) {
      // The consumers still at work read this object: wait for them, and
      // prefer their failure, which a row-by-row pass would have met first.
      VELK_TRY(settle());
      return std::unexpected(std::move(merged).error());
    }
    return finish();
  }

 private:
  const std::vector<PropertyDefRepr>& declared() const { return in_.scope_label.properties; }

  StorageResult<void> setup() {
    heads_ = decltype(heads_)(MergeHeadAfter{!env::switch_on("VELKDB_NODE_MERGE_HEADS_BYTEWISE")});
    uint64_t expected_rows = 0;
    cursors_.reserve(in_.inputs.size());
    for (size_t i = 0; i < in_.inputs.size(); ++i) {
      cursors_.push_back(VELK_TRY(check_compaction_input_schema(declared(), in_.inputs[i].bytes)));
      const uint64_t n = cursors_.back().row_count();
      expected_rows = expected_rows > UINT64_MAX - n ? UINT64_MAX : expected_rows + n;
      pending_.push(PendingMergeInput{in_.inputs[i].min_key, i});
    }
    streams_.resize(in_.inputs.size());
    if (in_.reuse_stored_records) {
      for (size_t i = 0; i < in_.inputs.size(); ++i) {
        if (in_.inputs[i].records.size() == 0) continue;
        // A sidecar that cannot be walked, or not row for row, is left
        // unused: its rows' records are encoded as without one.
        auto stream = NodeRecordStream::open(in_.inputs[i].records);
        if (stream && stream->entry_count() == cursors_[i].row_count()) streams_[i] = std::move(*stream);
      }
    }
    mark_streams();
    // VELKDB_NODE_MERGE_RELEASE_EVERY_BATCH=1: the table allocates from
    // Arrow's pool and free memory goes back to the system after every
    // batch, by every consumer too.
    release_every_batch_ = env::switch_on("VELKDB_NODE_MERGE_RELEASE_EVERY_BATCH");
    // VELKDB_NODE_MERGE_REWRITE_JSON=1: every live row's JSON is written
    // again, and the locator compares a stored record with it.
    adopt_stored_ = !env::switch_on("VELKDB_NODE_MERGE_REWRITE_JSON");
    // VELKDB_NODE_MERGE_SHARED_PAYLOADS=1: every consumer's row holds the
    // payload, whether it reads it or not.
    shared_payload_copies_ = env::switch_on("VELKDB_NODE_MERGE_SHARED_PAYLOADS");
    // VELKDB_NODE_MERGE_COPY_KEPT_RECORDS=1: the locator's kept records are
    // copied beside the encoded ones before they are entered.
    copy_kept_records_ = env::switch_on("VELKDB_NODE_MERGE_COPY_KEPT_RECORDS");
    // VELKDB_NODE_MERGE_CHECK_ADOPTED=1: a row about to be matched with its
    // stored record is first checked as if its JSON were written.
    check_adopted_ = env::switch_on("VELKDB_NODE_MERGE_CHECK_ADOPTED");
    // VELKDB_NODE_MERGE_FREE_BEFORE_HANDING_ON=1: a consumed batch is freed
    // before the next one is handed on, while no consumer runs.
    free_after_handing_on_ = !env::switch_on("VELKDB_NODE_MERGE_FREE_BEFORE_HANDING_ON");
    // VELKDB_NODE_MERGE_CONSUMER_BARRIER=1: every consumer finishes a batch
    // before the next one is handed on.
    // Each lane holds a blocking thread for the whole merge: a pool that
    // could not also run other work beside them keeps the barrier.
    lanes_ = in_.parallel && !env::switch_on("VELKDB_NODE_MERGE_CONSUMER_BARRIER") &&
             runtime::Runtime::current_or_global().blocking_limit() >= 2 * kConsumers;
    // Parts the work of a batch is cut in: one per processor the merge may
    // run on, at most kMaxSlices. VELKDB_NODE_MERGE_SLICES sets it (4, as
    // before, however few processors run them).
    slices_ = std::clamp<size_t>(env::read_u64("VELKDB_NODE_MERGE_SLICES", runtime::usable_cpus()), 1, kMaxSlices);
    chunk_rows_ = compaction_merge_chunk_rows();
    ahead_bytes_ = compaction_node_merge_ahead_bytes();
    // A run of 1024 rows at the default budget; a small budget is checked
    // more often.
    run_rows_ = std::clamp<uint64_t>(ahead_bytes_ / 65536, 1, 1024);
    NodeSstWriterOptions table_options = node_table_writer_options(expected_rows);
    // The table is the merge's longest consumer: its batches are built in
    // slices (same batches). Its columns stay encoded one after another:
    // encoding them at once on Arrow's pool gained nothing on a busy machine
    // and held ~50 MiB more.
    if (in_.parallel) table_options.build_slices = slices_;
    // Its Parquet writes run beside the next batch's build.
    table_options.write_behind = in_.parallel;
    // The C library's allocator reuses what the last batch freed; Arrow's
    // pool hands it back, and the kernel zeroes it again for the next.
    table_options.system_allocator = !release_every_batch_;
    table_options.system_allocator_batches = !release_every_batch_;
    writer_ = VELK_TRY(NodeSstWriter::create(in_.scope_label, table_options, chunk_rows_));
    picked_.reserve(chunk_rows_);
    picked_stored_.reserve(chunk_rows_);
    // Composite indexes span labels: only the unscoped table carries them.
    const std::span<const IndexDef> composites =
        in_.scope.empty() ? std::span<const IndexDef>(in_.schema.indexes) : std::span<const IndexDef>();
    sinks_.emplace(VELK_TRY(
        NodeRowSinks::create(VELK_TRY(NodeIndexScratches::create(in_.selection_properties, composites)), in_.output_id)));
    const uint64_t builds = in_.vector_rebuilds.size() + in_.text_rebuilds.size();
    const std::optional<uint64_t> share = VELK_TRY(index_build_memory_share(builds));
    if (share) {
      vectors_ = VELK_TRY(open_vector_rebuilds(in_.vector_rebuilds, in_.schema, in_.label_dict, *share));
      texts_ = VELK_TRY(open_text_rebuilds(in_.text_rebuilds, in_.label_dict, *share));
    }
    return {};
  }

  StorageResult<void> activate_reached_inputs() {
    while (!pending_.empty()) {
      const PendingMergeInput next = pending_.top();
      if (!heads_.empty() && next.min_key > heads_.top().id) return {};
      pending_.pop();
      NodeMergeCursor& cursor = cursors_[next.input];
      if (!cursor.activated()) {
        VELK_TRY(cursor.activate());
        if (cursor.head()) peak_active_ = std::max(peak_active_, ++active_);
      }
      if (!cursor.head()) {
        return std::unexpected(StorageError::invariant("manifest references an empty node compaction input"));
      }
      if (cursor.head()->node_id.bytes() != next.min_key) {
        return std::unexpected(
            StorageError::corrupted("<compaction-input>", "node SST first key disagrees with manifest min_key"));
      }
      heads_.push(MergeHeadEntry{cursor.head()->node_id.bytes(), cursor.head()->lsn, next.input});
    }
    return {};
  }

  StorageResult<void> merge() {
    if (auto picked = pick(); !picked) {
      // A row picked before the failure may not materialise: that failure
      // came first in the merge's order.
      VELK_TRY(materialise_picked());
      return picked;
    }
    return {};
  }

  // Rows are picked here and materialised per batch, in slices on the pool.
  StorageResult<void> pick() {
    std::optional<NodeIdBytes> last;
    for (;;) {
      VELK_TRY(activate_reached_inputs());
      if (heads_.empty()) {
        VELK_TRY(drain());
        return settle();
      }
      const MergeHeadEntry top = heads_.top();
      heads_.pop();
      NodeMergeCursor& cursor = cursors_[top.input];
      // Only the first entry of a node id is its newest version; the rest
      // are skipped unread.
      if (last != top.id) {
        last = top.id;
        NodeMergeRowRef row = VELK_TRY(cursor.current_row());
        const StoredRecord stored = next_stored(top.input, top.id);
        if (!(row.is_tombstone() && in_.authoritative)) {
          picked_.push_back(std::move(row));
          picked_stored_.push_back(stored);
          if (picked_.size() >= chunk_rows_) VELK_TRY(drain());
        }
      } else {
        (void)next_stored(top.input, top.id);
      }
      VELK_TRY(cursor.advance());
      if (cursor.head()) {
        heads_.push(MergeHeadEntry{cursor.head()->node_id.bytes(), cursor.head()->lsn, top.input});
      } else {
        --active_;
      }
    }
  }

  struct StoredRecord {
    std::span<const uint8_t> bytes;
    uint32_t checksum = 0;
  };

  // The stored record of the input's current row; none once the input's
  // sidecar failed or fell out of step with its rows (then dropped).
  StoredRecord next_stored(size_t input, const NodeIdBytes& id) {
    std::optional<NodeRecordStream>& stream = streams_[input];
    if (!stream) return {};
    auto entry = stream->next();
    if (!entry || !*entry || (*entry)->key.size() != id.size() ||
        std::memcmp((*entry)->key.data(), id.data(), id.size()) != 0) {
      stream.reset();
      return {};
    }
    return StoredRecord{(*entry)->record, (*entry)->checksum};
  }

  // Where each input's stored records stand when the next batch starts:
  // the records before are read by no row past the batches handed over.
  void mark_streams() {
    marks_.resize(streams_.size());
    for (size_t i = 0; i < streams_.size(); ++i) {
      if (streams_[i]) marks_[i] = streams_[i]->mark();
    }
  }

  // Once the batches before the marks are consumed.
  void release_consumed_records() { release_records_before(marks_); }

  void release_records_before(const std::vector<NodeRecordStream::Mark>& marks) {
    for (size_t i = 0; i < streams_.size() && i < marks.size(); ++i) {
      if (streams_[i] && in_.inputs[i].records_mapped) streams_[i]->release_before(marks[i]);
    }
  }

  // Whether the row's stored record is the one encoding it would write.
  static bool stored_holds(const MergedNodeRow& row) {
    if (row.stored_record.empty() || checksum::crc32(row.stored_record) != row.stored_checksum) return false;
    return exact_node_record::holds(row.stored_record, NodeSstRow{row.payload, row.node_id, row.lsn});
  }

  bool keeps_stored(const MergedNodeRow& row) const { return adopt_stored_ ? row.stored_matches : stored_holds(row); }

  // A live row materialised without its JSON takes its stored record's
  // payload when encoding the row would write that record: the payload is
  // then compared with the record instead of written again.
  static bool adopt_stored_payload(MergedNodeRow& row) {
    if (checksum::crc32(row.stored_record) != row.stored_checksum) return false;
    auto exact = exact_node_record::decode_live(row.stored_record);
    if (!exact || exact->lsn != row.lsn || !node_record_writes(*row.record, exact->payload.view(), row.properties_json)) {
      return false;
    }
    row.payload = std::move(exact->payload);
    row.stored_matches = true;
    return true;
  }

  // Fills in what materialising without the JSON left out; the error
  // writing the JSON would give (none once the record passed its check).
  static StorageResult<void> complete_row(MergedNodeRow& row) {
    if (!row.record) {
      row.stored_matches = stored_holds(row);
      return {};
    }
    if (adopt_stored_payload(row)) return {};
    row.payload = VELK_TRY(row.record->to_json(row.properties_json));
    return {};
  }

  // The first failure of one consumer: the row it failed on and the
  // consumer's place in a row's serial order.
  struct ConsumerFailure {
    size_t row;
    size_t consumer;
    StorageError error;
  };

  // One consumer over a batch, rows in order; stops at its first failure.
  // Consumers share nothing but the (read-only) rows, so they run at once,
  // and beside the merge of the next batch.
  std::optional<ConsumerFailure> consume(const std::vector<MergedNodeRow>& rows, size_t consumer) {
    // Each consumer runs on one task at a time, so its slot is its own.
    const auto began = Clock::now();
    auto failure = consume_timed(rows, consumer);
    if (in_.parallel && release_every_batch_ && rows.size() >= kReleaseRows) release_arrow_thread_memory();
    consumer_s_[consumer] += seconds_since(began);
    return failure;
  }

  std::optional<ConsumerFailure> consume_timed(const std::vector<MergedNodeRow>& rows, size_t consumer) {
    if (consumer == kLocator && in_.parallel) return consume_locator(rows);
    for (size_t i = 0; i < rows.size(); ++i) {
      if (auto pushed = consume_row(consumer, rows[i]); !pushed) {
        return ConsumerFailure{i, consumer, std::move(pushed).error()};
      }
    }
    // The table's rows point into this batch's records: write them before
    // the batch goes. Only the last batch can be short of a full writer
    // batch, so the table's batches are the ones a write at finish makes.
    if (consumer == kTable && !rows.empty()) {
      if (auto written = writer_->write_batch(); !written) {
        return ConsumerFailure{rows.size() - 1, consumer, std::move(written).error()};
      }
    }
    return std::nullopt;
  }

  // In a row's serial order: index scratches with statistics, locator,
  // pages, index rebuilds, the table.
  static constexpr size_t kConsumers = 5;
  static constexpr size_t kLocator = 1;
  static constexpr size_t kTable = 4;
  // Most parts a batch's exact records, a run's materialising or the
  // table's batch build are cut in (each exact slice has its compression
  // context).
  static constexpr size_t kMaxSlices = 4;
  static constexpr size_t kReleaseRows = 1024;
  // Handing memory back every batch had the kernel zero it again for the
  // next, about a tenth of a large merge's CPU: it goes back this seldom.
  static constexpr size_t kSpacedReleaseRows = 131072;

  // The locator's exact records cost more than anything else a row feeds
  // and depend on their row alone: slices of the batch are compressed at
  // once, each with its own context (which compresses as a fresh one
  // would), and entered into the locator in row order.
  std::optional<ConsumerFailure> consume_locator(const std::vector<MergedNodeRow>& rows) {
    const size_t slices = std::min(slices_, rows.size());
    if (slices == 0) return std::nullopt;
    if (exact_slices_.size() < slices) exact_slices_.resize(slices);
    auto slice_begin = [&](size_t s) { return rows.size() * s / slices; };
    std::vector<std::optional<ConsumerFailure>> refused(slices);
    std::vector<uint64_t> reused(slices);
    auto encode_slice = [&](size_t s) {
      ExactSlice& slice = exact_slices_[s];
      slice.bytes.clear();
      slice.ends.clear();
      slice.crcs.clear();
      for (size_t i = slice_begin(s); i < slice_begin(s + 1); ++i) {
        if (keeps_stored(rows[i])) {
          // The input's sidecar outlives the batch: its bytes are entered
          // from there, not copied first.
          if (copy_kept_records_) {
            slice.bytes.insert(slice.bytes.end(), rows[i].stored_record.begin(), rows[i].stored_record.end());
          }
          slice.ends.push_back(slice.bytes.size());
          slice.crcs.push_back(CheckedCrc{rows[i].stored_checksum, true});
          ++reused[s];
          continue;
        }
        auto encoded = slice.encoder.encode_into(NodeSstRow{rows[i].payload, rows[i].node_id, rows[i].lsn}, slice.bytes);
        if (!encoded) {
          refused[s] = ConsumerFailure{i, kLocator, std::move(encoded).error()};
          return;
        }
        slice.ends.push_back(slice.bytes.size());
        slice.crcs.push_back(CheckedCrc{});
      }
    };
    const std::vector<bool> ran = runtime::run_slices(slices, encode_slice);
    for (size_t s = 0; s < slices; ++s) reused_records_ += reused[s];
    for (size_t s = 0; s < slices; ++s) {
      if (!ran[s]) {
        return ConsumerFailure{slice_begin(s), kLocator, StorageError::invariant("node merge consumer task was dropped")};
      }
      const ExactSlice& slice = exact_slices_[s];
      size_t begin = 0;
      for (size_t k = 0; k < slice.ends.size(); ++k) {
        const size_t row = slice_begin(s) + k;
        const CheckedCrc crc = slice.crcs[k];
        const std::span<const uint8_t> exact = crc.known && !copy_kept_records_
                                                   ? rows[row].stored_record
                                                   : std::span<const uint8_t>(slice.bytes.data() + begin, slice.ends[k] - begin);
        auto pushed = crc.known ? sinks_->access.push_locator_record(rows[row].node_id, exact, crc.value)
                                : sinks_->access.push_locator_record(rows[row].node_id, exact);
        if (!pushed) {
          return ConsumerFailure{row, kLocator, std::move(pushed).error()};
        }
        begin = slice.ends[k];
      }
      if (refused[s]) return std::move(refused[s]);
    }
    return std::nullopt;
  }

  StorageResult<void> consume_row(size_t consumer, const MergedNodeRow& row) {
    // Consumers on other threads read the same rows: a copy of the payload
    // takes a reference on a block they all share. Only the table keeps the
    // row, and the locator may encode it.
    const bool with_payload = shared_payload_copies_ || consumer == kLocator || consumer == kTable;
    NodeSstRow out{with_payload ? row.payload : SharedBytes(), row.node_id, row.lsn};
    const bool wants_record = consumer == 0 || consumer == 2;
    std::optional<NodeWriteRecord> decoded;
    const NodeWriteRecord* record = row.record ? &*row.record : nullptr;
    if (!record && !row.is_tombstone() && wants_record) {
      auto parsed = NodeWriteRecord::from_json(*row.payload);
      if (!parsed) return std::unexpected(StorageError(std::move(parsed).error()));
      decoded = std::move(*parsed);
      record = &*decoded;
    }
    switch (consumer) {
      case 0:
        if (!record) return {};
        VELK_TRY(sinks_->indexes.push_row(row.node_id, *record));
        sinks_->stats.observe(record->labels, record->properties);
        return {};
      case 1:
        if (keeps_stored(row)) {
          ++reused_records_;
          // Its CRC-32 was checked: the sidecar takes it as is.
          return sinks_->access.push_locator_record(row.node_id, row.stored_record, row.stored_checksum);
        }
        return sinks_->access.push_locator(out);
      case 2: {
        static const PropertyMap kEmpty;
        return sinks_->access.push_pages(out, record ? record->properties : kEmpty);
      }
      case 3:
        if (!row.record) return {};
        for (VectorRebuild& v : vectors_) {
          VELK_TRY(push_vector_rebuild_row(v, row.node_id, row.record->labels, row.record->properties, in_.scope));
        }
        for (TextRebuild& t : texts_) {
          VELK_TRY(t.builder.push(row.node_id, row.record->labels, row.record->properties, in_.scope));
        }
        return {};
      default:
        out.record = row.record ? &*row.record : nullptr;
        if (out.record) out.properties_json = row.properties_text();
        writer_->push(std::move(out));
        if (writer_->pending_full()) VELK_TRY(writer_->write_batch());
        return {};
    }
  }

  static StorageResult<void> first_failure(std::vector<std::optional<ConsumerFailure>>& failures) {
    std::optional<ConsumerFailure> first;
    for (auto& f : failures) {
      if (f && (!first || std::pair(f->row, f->consumer) < std::pair(first->row, first->consumer))) first = std::move(f);
    }
    if (first) return std::unexpected(std::move(first->error));
    return {};
  }

  // Waits for the consumers of the batch in flight; their first failure.
  // With `keep_rows` the consumed rows stay in consuming_ for the caller to
  // free (free_consumed).
  StorageResult<void> settle(bool keep_rows = false) {
    if (lanes_) return close_lanes();
    if (running_.empty()) return {};
    const auto began = Clock::now();
    std::vector<std::optional<ConsumerFailure>> failures(kConsumers);
    bool dropped = false;
    for (size_t c = 0; c < running_.size(); ++c) {
      auto done = running_[c].try_get();
      if (done) {
        failures[c] = std::move(*done);
      } else {
        dropped = true;
      }
    }
    running_.clear();
    wait_s_ += seconds_since(began);
    release_consumed_records();
    consuming_bytes_ = 0;
    if (!keep_rows) free_consumed(consuming_);
    if (dropped) return std::unexpected(StorageError::invariant("node merge consumer task was dropped"));
    return first_failure(failures);
  }

  // Frees a consumed batch on this thread (the one that allocated most of
  // it); its vector keeps its capacity for a later batch.
  void free_consumed(std::vector<MergedNodeRow>& rows) {
    const size_t consumed = rows.size();
    rows.clear();
    release_free_memory(consumed);
  }

  // What a decoded row holds, roughly: its JSON, and its decoded record at
  // about twice that.
  static uint64_t row_bytes(const MergedNodeRow& row) {
    return sizeof(MergedNodeRow) + (row.payload ? 3 * row.payload->size() : 0);
  }

  // Turns the picked rows into the batch, in row order, a run of rows at a
  // time: in slices on the pool when parallel (materialising a row reads
  // only its own input batch), here otherwise. The first failure by row, as
  // row by row. Once this batch and the one the consumers hold pass the
  // ahead budget, waits for the consumers before the next run (their
  // failure is then returned: it came first).
  StorageResult<void> materialise_picked() {
    const size_t n = picked_.size();
    chunk_.clear();
    chunk_.resize(n);
    chunk_bytes_ = 0;
    for (size_t begin = 0; begin < n; begin += run_rows_) {
      const size_t end = std::min(n, begin + run_rows_);
      if (auto made = materialise_run(begin, end); !made) {
        // Its rows have let go of their input batches: none is tried again.
        picked_.clear();
        picked_stored_.clear();
        return made;
      }
      for (size_t i = begin; i < end; ++i) chunk_bytes_ += row_bytes(chunk_[i]);
      peak_ahead_bytes_ = std::max(peak_ahead_bytes_, chunk_bytes_ + consuming_bytes_);
      if ((!running_.empty() || lanes_open_) && chunk_bytes_ + consuming_bytes_ > ahead_bytes_) {
        ++ahead_waits_;
        VELK_TRY(settle());
      }
    }
    picked_.clear();
    picked_stored_.clear();
    return {};
  }

  StorageResult<void> materialise_run(size_t begin, size_t end) {
    const auto began = Clock::now();
    const size_t n = end - begin;
    const size_t slices = in_.parallel ? std::clamp<size_t>(n, 1, slices_) : 1;
    auto slice_begin = [&](size_t s) { return begin + n * s / slices; };
    std::vector<std::optional<StorageError>> failed(slices);
    auto run_slice = [&](size_t s) {
      for (size_t i = slice_begin(s); i < slice_begin(s + 1); ++i) {
        const bool adopt = adopt_stored_ && !picked_stored_[i].bytes.empty();
        // An adopted row's match proves it encodable; a row that misses
        // writes its JSON, which fails as the check would.
        auto row = NodeMergeCursor::materialise(picked_[i], declared(), !adopt, !adopt || check_adopted_);
        if (!row) {
          failed[s] = std::move(row).error();
          return;
        }
        chunk_[i] = std::move(*row);
        chunk_[i].stored_record = picked_stored_[i].bytes;
        chunk_[i].stored_checksum = picked_stored_[i].checksum;
        if (adopt) {
          if (auto done = complete_row(chunk_[i]); !done) {
            failed[s] = std::move(done).error();
            return;
          }
        }
        // The row no longer needs its input batch.
        picked_[i].batch.reset();
      }
    };
    const std::vector<bool> ran = runtime::run_slices(slices, run_slice);
    materialise_s_ += seconds_since(began);
    for (size_t s = 0; s < slices; ++s) {
      if (failed[s]) return std::unexpected(std::move(*failed[s]));
    }
    if (std::find(ran.begin(), ran.end(), false) != ran.end()) return std::unexpected(StorageError::invariant("node merge consumer task was dropped"));
    return {};
  }

  // Hands the picked rows to every consumer: at once on the blocking pool
  // once the previous batch is consumed, or here one after the other.
  StorageResult<void> drain() {
    if (picked_.empty()) return {};
    auto made = materialise_picked();
    if (!in_.parallel) {
      VELK_TRY(std::move(made));
      std::vector<std::optional<ConsumerFailure>> failures(kConsumers);
      for (size_t c = 0; c < kConsumers; ++c) failures[c] = consume(chunk_, c);
      release_free_memory(chunk_.size());
      chunk_.clear();
      mark_streams();
      release_consumed_records();
      return first_failure(failures);
    }
    if (lanes_) return hand_on(std::move(made));
    // The batch before this one came first: its failure wins. Its rows are
    // freed once the next batch's consumers run beside.
    VELK_TRY(settle(free_after_handing_on_));
    if (!made) {
      free_consumed(consuming_);
      return made;
    }
    std::swap(chunk_, consuming_);
    consuming_bytes_ = chunk_bytes_;
    chunk_bytes_ = 0;
    runtime::Runtime& rt = runtime::Runtime::current_or_global();
    // The blocking pool: a compaction must not hold the worker threads that
    // queries wait for.
    for (size_t c = 0; c < kConsumers; ++c) {
      running_.push_back(rt.spawn_blocking([this, c] { return consume(consuming_, c); }));
    }
    // chunk_ holds the consumed rows now (none on the old road).
    free_consumed(chunk_);
    mark_streams();
    return {};
  }

  // Each consumer takes the batches in order on a thread of its own and may
  // still be at the batch before when the next is handed on: a consumer
  // slow on one batch no longer holds up the others and the merge. Batches
  // are freed here once every consumer is past them.
  struct HandedBatch {
    uint64_t index = 0;
    std::vector<MergedNodeRow> rows;
    // Where the inputs' stored records stood once its rows were picked.
    std::vector<NodeRecordStream::Mark> marks;
    uint64_t bytes = 0;
  };
  struct Lane {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::shared_ptr<HandedBatch>> queue;
    uint64_t consumed = 0;
    bool closed = false;
    // The first failure, with its batch; later batches are passed over, as
    // the serial road stops there.
    std::optional<std::pair<uint64_t, ConsumerFailure>> failure;
    runtime::Future<void> task;
  };

  void run_lane(size_t c) {
    Lane& lane = lanes_state_[c];
    for (;;) {
      std::shared_ptr<HandedBatch> batch;
      {
        std::unique_lock lock(lane.mu);
        lane.cv.wait(lock, [&] { return !lane.queue.empty() || lane.closed; });
        if (lane.queue.empty()) return;
        batch = lane.queue.front();
      }
      // Only this thread writes the failure.
      std::optional<ConsumerFailure> failed;
      if (!lane.failure) failed = consume(batch->rows, c);
      const uint64_t index = batch->index;
      // The merging thread frees the batch: it holds it until every lane
      // is past it.
      batch.reset();
      {
        std::lock_guard lock(lane.mu);
        if (failed) lane.failure.emplace(index, std::move(*failed));
        lane.queue.pop_front();
        ++lane.consumed;
      }
      lane.cv.notify_all();
    }
  }

  void open_lanes() {
    if (lanes_open_) return;
    runtime::Runtime& rt = runtime::Runtime::current_or_global();
    for (size_t c = 0; c < kConsumers; ++c) {
      Lane& lane = lanes_state_[c];
      lane.queue.clear();
      lane.consumed = 0;
      lane.closed = false;
      lane.failure.reset();
      // The blocking pool: a compaction must not hold the worker threads
      // that queries wait for.
      lane.task = rt.spawn_blocking([this, c] { run_lane(c); });
    }
    handed_count_ = 0;
    lanes_open_ = true;
  }

  // Waits until every lane consumed `count` batches; false when a lane's
  // thread was dropped before.
  bool wait_lanes(uint64_t count) {
    const auto began = Clock::now();
    bool alive = true;
    for (size_t c = 0; c < kConsumers && alive; ++c) {
      Lane& lane = lanes_state_[c];
      std::unique_lock lock(lane.mu);
      while (lane.consumed < count) {
        if (lane.cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return lane.consumed >= count; })) break;
        if (lane.task.is_ready()) {
          alive = false;
          break;
        }
      }
    }
    wait_s_ += seconds_since(began);
    return alive;
  }

  bool lanes_failed() {
    for (Lane& lane : lanes_state_) {
      std::lock_guard lock(lane.mu);
      if (lane.failure) return true;
    }
    return false;
  }

  // Frees the batches every lane is past, oldest first, and hands their
  // stored records back.
  void free_consumed_batches() {
    uint64_t past = UINT64_MAX;
    for (Lane& lane : lanes_state_) {
      std::lock_guard lock(lane.mu);
      past = std::min(past, lane.consumed);
    }
    while (!handed_.empty() && handed_.front()->index < past) {
      HandedBatch& done = *handed_.front();
      release_records_before(done.marks);
      consuming_bytes_ -= done.bytes;
      free_consumed(done.rows);
      // Its vector, emptied, takes the next batch.
      if (spare_rows_.capacity() < done.rows.capacity()) std::swap(spare_rows_, done.rows);
      handed_.pop_front();
    }
  }

  // Lets the lanes finish what they were handed and ends them; their first
  // failure in the serial order.
  StorageResult<void> close_lanes() {
    if (!lanes_open_) return {};
    for (Lane& lane : lanes_state_) {
      {
        std::lock_guard lock(lane.mu);
        lane.closed = true;
      }
      lane.cv.notify_all();
    }
    const auto began = Clock::now();
    bool dropped = false;
    for (Lane& lane : lanes_state_) dropped |= !lane.task.try_get().has_value();
    wait_s_ += seconds_since(began);
    lanes_open_ = false;
    std::optional<std::pair<uint64_t, ConsumerFailure>> first;
    for (Lane& lane : lanes_state_) {
      std::lock_guard lock(lane.mu);
      // A dropped lane never took its batches: they go here.
      if (!lane.queue.empty()) dropped = true;
      lane.queue.clear();
      lane.consumed = handed_count_;
      if (lane.failure && (!first || std::tuple(lane.failure->first, lane.failure->second.row, lane.failure->second.consumer) <
                                         std::tuple(first->first, first->second.row, first->second.consumer))) {
        first = std::move(lane.failure);
      }
      lane.failure.reset();
    }
    free_consumed_batches();
    if (first) return std::unexpected(std::move(first->second.error));
    if (dropped) return std::unexpected(StorageError::invariant("node merge consumer task was dropped"));
    return {};
  }

  // Hands the materialised batch to every lane once each is at most at the
  // batch before it; a failure of the batches before comes first.
  StorageResult<void> hand_on(StorageResult<void> made) {
    if (!made || (lanes_open_ && lanes_failed())) {
      VELK_TRY(close_lanes());
      return made;
    }
    open_lanes();
    if ((handed_count_ >= 2 && !wait_lanes(handed_count_ - 1)) || lanes_failed()) {
      VELK_TRY(close_lanes());
      return std::unexpected(StorageError::invariant("node merge consumer task was dropped"));
    }
    auto batch = std::make_shared<HandedBatch>();
    batch->index = handed_count_++;
    batch->rows = std::move(chunk_);
    chunk_ = std::move(spare_rows_);
    spare_rows_ = {};
    batch->bytes = chunk_bytes_;
    consuming_bytes_ += chunk_bytes_;
    chunk_bytes_ = 0;
    mark_streams();
    batch->marks = marks_;
    handed_.push_back(batch);
    for (Lane& lane : lanes_state_) {
      {
        std::lock_guard lock(lane.mu);
        lane.queue.push_back(batch);
      }
      lane.cv.notify_all();
    }
    // Beside the lanes now.
    free_consumed_batches();
    return {};
  }

  // Between batches nothing is consumed: what the batch before freed goes
  // back to the system. Without this, the free memory the allocators keep on
  // every thread that took part made up half the merge's peak.
  // Small batches free little, and a trim walks every arena: at most once
  // per kSpacedReleaseRows rows (kReleaseRows on the old road).
  void release_free_memory(size_t consumed_rows) {
    rows_since_release_ += consumed_rows;
    if (rows_since_release_ < (release_every_batch_ ? kReleaseRows : kSpacedReleaseRows)) return;
    rows_since_release_ = 0;
    release_arrow_thread_memory();
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
  }

  StorageResult<NodeMergeResult> finish() {
    NodeMergeStages stages;
    stages.merge_s = seconds_since(started_);
    stages.indexes_s = consumer_s_[0];
    stages.locator_s = consumer_s_[kLocator];
    stages.pages_s = consumer_s_[2];
    stages.rebuilds_s = consumer_s_[3];
    stages.table_s = consumer_s_[kTable];
    stages.materialise_s = materialise_s_;
    stages.wait_s = wait_s_;
    auto began = Clock::now();
    NodeSstOutput table = VELK_TRY(NodeSstWriter::finish(std::move(writer_)));
    stages.finish_table_s = seconds_since(began);
    began = Clock::now();
    NodeLocatorSidecar locator = VELK_TRY(std::move(sinks_->access.locator).finish());
    stages.finish_locator_s = seconds_since(began);
    began = Clock::now();
    std::optional<NodePropertyPagesOutput> pages;
    if (sinks_->access.pages) {
      pages = VELK_TRY(std::move(*sinks_->access.pages).finish());
      stages.finish_pages_s = seconds_since(began);
      if (pages->node_count != table.row_count) {
        return std::unexpected(
            StorageError::invariant("compacted node property pages row count differs from Nodes SST"));
      }
    }
    std::vector<LabelDef> labels;
    labels.reserve(in_.schema.labels.size());
    for (const auto& [name, def] : in_.schema.labels) labels.push_back(def);
    std::vector<PerLabelPropertyStat> stats = std::move(sinks_->stats).build_per_label(labels, in_.label_dict.names());
    NodeMergeResult out{std::move(table),         std::move(locator), std::move(pages),
                        std::move(stats),         std::move(sinks_->indexes), std::move(vectors_),
                        std::move(texts_),        peak_active_,       stages};
    out.peak_ahead_bytes = peak_ahead_bytes_;
    out.ahead_waits = ahead_waits_;
    out.reused_records = reused_records_;
    return out;
  }

  using Clock = std::chrono::steady_clock;
  static double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
  }

  NodeMergeInput in_;
  std::vector<NodeMergeCursor> cursors_;
  std::priority_queue<PendingMergeInput, std::vector<PendingMergeInput>, PendingMergeInputAfter> pending_;
  std::priority_queue<MergeHeadEntry, std::vector<MergeHeadEntry>, MergeHeadAfter> heads_;
  std::unique_ptr<NodeSstWriter> writer_;
  std::optional<NodeRowSinks> sinks_;
  // Rows picked for the next batch, at most a writer batch of them; the
  // batch materialised from them; and the batch the running consumers read.
  std::vector<NodeMergeRowRef> picked_;
  std::vector<StoredRecord> picked_stored_;
  // Per input: its stored records, in step with its rows.
  std::vector<std::optional<NodeRecordStream>> streams_;
  std::vector<NodeRecordStream::Mark> marks_;
  uint64_t reused_records_ = 0;
  std::vector<MergedNodeRow> chunk_;
  std::vector<MergedNodeRow> consuming_;
  std::vector<runtime::Future<std::optional<ConsumerFailure>>> running_;
  uint64_t chunk_rows_ = 1;
  std::vector<VectorRebuild> vectors_;
  std::vector<TextRebuild> texts_;
  // A kept stored record's CRC-32, already checked against its bytes.
  struct CheckedCrc {
    uint32_t value = 0;
    bool known = false;
  };
  // One per slice of a batch, kept from batch to batch with their buffers.
  struct ExactSlice {
    exact_node_record::Encoder encoder;
    std::vector<uint8_t> bytes;
    std::vector<size_t> ends;
    std::vector<CheckedCrc> crcs;
  };
  std::vector<ExactSlice> exact_slices_;
  uint64_t active_ = 0;
  uint64_t peak_active_ = 0;
  size_t rows_since_release_ = 0;
  bool release_every_batch_ = false;
  bool adopt_stored_ = true;
  bool shared_payload_copies_ = false;
  bool copy_kept_records_ = false;
  bool check_adopted_ = false;
  bool free_after_handing_on_ = true;
  bool lanes_ = false;
  bool lanes_open_ = false;
  Lane lanes_state_[kConsumers];
  uint64_t handed_count_ = 0;
  // Handed batches not yet freed, oldest first.
  std::deque<std::shared_ptr<HandedBatch>> handed_;
  std::vector<MergedNodeRow> spare_rows_;
  size_t slices_ = kMaxSlices;
  // Decoded rows ahead of the consumers: the bytes of the batch being
  // decoded and of the one they hold, and the most held at once.
  uint64_t ahead_bytes_ = 0;
  size_t run_rows_ = 1;
  uint64_t chunk_bytes_ = 0;
  uint64_t consuming_bytes_ = 0;
  uint64_t peak_ahead_bytes_ = 0;
  uint64_t ahead_waits_ = 0;
  Clock::time_point started_;
  double consumer_s_[kConsumers] = {};
  double materialise_s_ = 0, wait_s_ = 0;
};

}  // namespace

StorageResult<NodeMergeResult> merge_node_tables(NodeMergeInput input) { return NodeMerge(std::move(input)).run(); }

StorageResult<NodeAccessBundle> rebuild_node_access_bundle(const std::vector<PropertyDefRepr>& properties,
                                                           SharedBuffer table, const Uuid& table_id) {
  NodeMergeCursor cursor = VELK_TRY(check_compaction_input_schema(properties, std::move(table)));
  VELK_TRY(cursor.activate());
  NodeAccessSinks sinks = VELK_TRY(NodeAccessSinks::create(table_id));
  static const PropertyMap kEmpty;
  while (cursor.head()) {
    const MergedNodeRow row = VELK_TRY(cursor.materialise_current(properties));
    VELK_TRY(sinks.push(NodeSstRow{row.payload, row.node_id, row.lsn}, row.record ? row.record->properties : kEmpty));
    VELK_TRY(cursor.advance());
  }
  NodeAccessBundle out;
  out.row_count = sinks.ordinal;
  out.locator = VELK_TRY(std::move(sinks.locator).finish());
  if (sinks.pages) out.property_pages = VELK_TRY(std::move(*sinks.pages).finish());
  return out;
}

}  // namespace velk
