#include "storage/search/text_v4_builder.h"

#include <algorithm>
#include <atomic>
#include <set>

#include <fmt/format.h>
#include <sys/stat.h>

#include "core/checksum.h"
#include "core/profile.h"
#include "core/runtime/runtime.h"
#include "storage/search/spool_io.h"
#include "storage/search/text_v4_frame_reuse.h"
#include "storage/search/text_v4_spools.h"
#include "storage/search/text_v4_runs.h"
#include "storage/search/text_v4_sort_buffer.h"
#include "storage/search/version_writer.h"

namespace velk::text_v4 {

namespace {

constexpr std::string_view kFilterPrefix("\0filter:", 8);
constexpr uint64_t kRecordCharge = 48;

StorageError inv(std::string_view m) { return StorageError::invariant(m); }
StorageError pre(std::string_view m) { return StorageError::precondition(m); }


StorageResult<std::pair<std::string, NativeFilterValue>> decode_filter_key(std::string_view key) {
  byte_codec::ByteReader r(key.substr(kFilterPrefix.size()));
  auto decode = [&]() -> byte_codec::CodecResult<std::pair<std::string, NativeFilterValue>> {
    std::string name = VELK_TRY(r.str());
    NativeFilterValue value = VELK_TRY(NativeFilterValue::decode(r));
    VELK_TRY(search::expect_end(r));
    return std::pair{std::move(name), std::move(value)};
  };
  auto out = decode();
  if (!out) return std::unexpected(inv(fmt::format("text v4 filter sort key decode failed: {}", out.error().message())));
  return std::move(*out);
}

}  // namespace

std::string filter_sort_key(std::string_view property, const NativeFilterValue& value) {
  byte_codec::ByteWriter w;
  w.raw(kFilterPrefix);
  w.str(property);
  value.encode(w);
  return std::string(reinterpret_cast<const char*>(w.data().data()), w.size());
}

struct TextV4ExternalBuilder::State {
  search::SearchSegmentLineage lineage;
  TextV4BuildContext context;
  search::IndexBuildConfig config;
  bool is_delta = false;
  std::optional<search_delta::SearchVersionWriter> version_writer;
  checksum::Xxh3Hasher document_digest;
  SpoolFile document_spool;
  // Document records not yet written to the spool: one write per 64 KiB,
  // not one per document.
  std::vector<uint8_t> document_pending;
  TextV4SortBuffer buffer{true};
  std::vector<std::optional<TextV4Run>> levels;
  TextV4BuildStatistics stats;
  uint64_t mutation_count = 0;
  uint64_t live_count = 0;
  uint64_t suppress_count = 0;
  int64_t document_delta = 0;
  int64_t total_length_delta = 0;
  std::optional<NodeId> last_node_id;
  // The first and last NodeId given a version record.
  std::optional<NodeId> first_recorded;
  NodeId last_recorded;
  bool poisoned = false;
  std::optional<TextV4ReconciledStatistics> reconciled;
  std::optional<std::string> last_reconciled_term;
  uint64_t final_live_length = 0;

  uint64_t budget() const { return config.memory_budget_bytes; }
  uint64_t record_limit() const { return external_record_limit(budget()); }
  uint64_t resident_budget() const { return budget() / 8; }
  // The buffer and its inversion scratch stay within half the budget, so a
  // finish straight from memory holds no more than a run reader's finish.
  uint64_t scratch_budget() const { return budget() / 16; }
  uint64_t buffer_limit() const { return budget() / 2 - scratch_budget(); }
  // Emitting may hold the rest of that half besides the buffer.
  uint64_t emit_scratch() const { return budget() / 2 - std::min(buffer.bytes(), buffer_limit()); }
  // Raw posting blocks waiting for compression at once: with the copies
  // compression makes, within the three blocks' worth the finish charges.
  uint64_t compress_queue_bytes() const { return budget() / 32; }

  // A finish from memory in parallel: the terms cut into runs, each run's
  // postings written by a writer of its own into a spool file of its own
  // (compressing inline), then the files copied in order and their blocks
  // moved to where they landed. Every block is compressed alone, so the
  // object is the one the serial finish writes.
  static constexpr uint64_t kParallelFinishTokens = 1 << 16;
  static constexpr size_t kMaxFinishParts = 8;

  // How many runs: one per pool worker, at most eight, as many as keep one
  // raw block per run within the queue the serial finish compresses from.
  size_t finish_parts() const {
    if (!config.pool || buffer.token_count() < kParallelFinishTokens) return 1;
    const uint64_t block_bound =
        4 + config.posting_block_documents * (16 + 4 * uint64_t{buffer.longest_document()});
    const uint64_t fit = compress_queue_bytes() / std::max<uint64_t>(1, block_bound);
    return static_cast<size_t>(std::min<uint64_t>({config.pool->worker_count(), kMaxFinishParts, fit}));
  }

  // Whether the whole inversion fits the emitting scratch: then the tokens
  // are inverted once, in slices on the pool, and no run reads them again.
  size_t inversion_slices() const { return config.pool ? std::clamp<size_t>(config.pool->worker_count(), 1, 8) : 1; }
  bool invert_at_once() const {
    return config.pool && config.finish_at_once && buffer.inversion_bytes(inversion_slices()) <= emit_scratch();
  }

  struct FinishPart {
    std::optional<StorageError> error;
    // Filter postings, replayed into the one filter spool in order.
    std::vector<std::pair<std::string_view, uint64_t>> filter_postings;
    std::optional<SpoolFile> file;
    uint64_t length = 0;
    std::optional<TermSpool> terms;
    uint64_t largest_raw = 0;
    uint64_t scratch = 0;
  };

  StorageResult<void> run_part(FinishPart& out, size_t lo, size_t hi, uint64_t batch_bytes,
                               const TextV4SortBuffer::Inversion* inversion) const {
    profile::TimedScope timed("text_v4::finish_part");
    out.file = VELK_TRY(search::create_spool_file(config.spool_dir));
    out.terms = VELK_TRY(TermSpool::create(config.spool_dir, record_limit()));
    FileSink part_sink(out.file->fd(), 0);
    PostingsRegionWriter part_region(part_sink, static_cast<uint32_t>(config.posting_block_documents),
                                     static_cast<int>(config.block_zstd_level), record_limit());
    part_region.reuse_frames(config.frame_reuse.get());
    struct Sink : TextV4SortBuffer::TermSink {
      FinishPart& out;
      PostingsRegionWriter& region;
      bool term_seen = false;
      Sink(FinishPart& o, PostingsRegionWriter& r) : out(o), region(r) {}
      StorageResult<void> filter_posting(std::string_view key, uint64_t ordinal) override {
        if (term_seen) return std::unexpected(inv("text v4 filter posting follows the first term"));
        out.filter_postings.emplace_back(key, ordinal);
        return {};
      }
      StorageResult<void> posting(uint64_t ordinal, uint32_t document_length,
                                  std::span<const uint32_t> positions) override {
        return region.add(ordinal, document_length, positions);
      }
      StorageResult<void> end_term(std::string_view term, int64_t delta_df) override {
        term_seen = true;
        if (auto e = VELK_TRY(region.finish_term(std::string(term), delta_df))) VELK_TRY(out.terms->append(*e));
        return {};
      }
    } sink(out, part_region);
    if (inversion) {
      VELK_TRY(buffer.emit_terms_part(lo, hi, *inversion, sink));
    } else {
      VELK_TRY(buffer.emit_terms_part(lo, hi, batch_bytes, sink, &out.scratch));
    }
    VELK_TRY(part_region.drain());
    VELK_TRY(part_sink.flush());
    out.length = part_sink.position();
    out.largest_raw = part_region.largest_raw_block();
    return {};
  }

  // A window holding fewer tokens than this is emitted by one run.
  static constexpr uint64_t kWindowRunTokens = 1 << 14;

  // Emits the buffer in runs on the pool and lands them in order into the
  // region, the term spool and the filter spool; returns the most scratch
  // held at once and sets `compressing` to the most raw blocks runs held at
  // once. With `inverted`, `parts` runs emit from one inversion of every
  // token; otherwise the terms go in windows whose occurrences fit the
  // scratch, each gathered in one pass over the tokens and emitted by up to
  // `parts` runs. The first error in term order is returned.
  StorageResult<uint64_t> finish_in_parts(size_t parts, bool inverted, PostingsRegionWriter& region, FileSink& sink,
                                          TermSpool& terms, FilterSpool& filters, uint64_t& compressing) {
    uint64_t scratch = 0;
    compressing = 0;
    bool term_seen = false;
    // Runs ranks [bounds[i], bounds[i + 1]) on the pool; a run a stopping
    // pool dropped is emitted here.
    const auto run_parts = [&](const std::vector<size_t>& bounds, const TextV4SortBuffer::Inversion* shared,
                               uint64_t batch_bytes) {
      const size_t count = bounds.size() - 1;
      std::vector<FinishPart> out(count);
      std::vector<char> ran(count, 0);
      {
        runtime::TaskGroup group(*config.pool, count, true);
        for (size_t i = 0; i < count; ++i) {
          group.spawn([this, &out, &ran, &bounds, i, batch_bytes, shared] {
            if (auto r = run_part(out[i], bounds[i], bounds[i + 1], batch_bytes, shared); !r) {
              out[i].error = std::move(r).error();
            }
            ran[i] = 1;
          });
        }
      }
      for (size_t i = 0; i < count; ++i) {
        if (ran[i]) continue;
        if (auto r = run_part(out[i], bounds[i], bounds[i + 1], batch_bytes, shared); !r) out[i].error = std::move(r).error();
      }
      return out;
    };
    // Lands finished runs in order; needs nothing of the inversion they
    // were emitted from, so it may run beside the next window's runs.
    struct Landed {
      uint64_t scratch = 0;
      uint64_t raw = 0;
    };
    const auto land = [&](std::vector<FinishPart>& out, Landed& landed) -> StorageResult<void> {
      profile::TimedScope timed("text_v4::finish_land");
      for (FinishPart& part : out) {
        landed.scratch = std::max(landed.scratch, part.scratch);
        landed.raw = byte_codec::saturating_add(landed.raw, part.largest_raw);
        for (const auto& [key, ordinal] : part.filter_postings) {
          if (term_seen) return std::unexpected(inv("text v4 filter posting follows the first term"));
          auto [name, value] = VELK_TRY(decode_filter_key(key));
          VELK_TRY(filters.add(name, value, ordinal));
        }
        if (part.error) return std::unexpected(std::move(*part.error));
        const uint64_t shift = sink.position();
        if (VELK_TRY(sink.append_file(part.file->fd(), part.length)) != part.length) {
          return std::unexpected(inv("text v4 external postings part length changed"));
        }
        part.file.reset();
        VELK_TRY(part.terms->rewind());
        while (auto e = VELK_TRY(part.terms->next())) {
          term_seen = true;
          region.adopt_term(*e, shift, part.largest_raw);
          VELK_TRY(terms.append(*e));
        }
        part.terms.reset();
      }
      return {};
    };
    const auto account = [&](const Landed& landed) {
      scratch = std::max(scratch, landed.scratch);
      compressing = std::max(compressing, landed.raw);
    };
    const auto run_and_land = [&](const std::vector<size_t>& bounds, const TextV4SortBuffer::Inversion* shared,
                                  uint64_t batch_bytes) -> StorageResult<void> {
      std::vector<FinishPart> out = run_parts(bounds, shared, batch_bytes);
      Landed landed;
      VELK_TRY(land(out, landed));
      account(landed);
      return {};
    };
    if (inverted) {
      const std::vector<size_t> bounds = VELK_TRY(buffer.split_terms(parts));
      std::optional<TextV4SortBuffer::Inversion> inversion;
      {
        profile::TimedScope timed("text_v4::finish_invert");
        inversion = VELK_TRY(buffer.invert(*config.pool, inversion_slices()));
      }
      stats.inverted_at_once = true;
      scratch = inversion->bytes;
      VELK_TRY(run_and_land(bounds, &*inversion, 0));
      return scratch;
    }
    VELK_TRY(buffer.split_terms(1));  // ranks the terms
    // A window has the whole scratch: windows follow one another. A
    // window's runs, once ended, land on a blocking thread while the next
    // window is gathered and emitted, so the landing's serial copy is off
    // the path; the windows still land in order.
    const uint64_t window_bytes = emit_scratch();
    struct Landing {
      std::vector<FinishPart> parts;
      Landed landed;
      std::optional<runtime::Future<StorageResult<void>>> task;
      // Set by the task: one that began and left no result failed midway.
      std::atomic<bool> began{false};
    };
    std::optional<Landing> landing;
    // The landing under way, ended; its error comes before any of a later
    // window.
    const auto join = [&]() -> StorageResult<void> {
      if (!landing) return {};
      std::optional<StorageResult<void>> r;
      if (landing->task) {
        if (auto got = landing->task->try_get()) r = std::move(*got);
      }
      if (!r && landing->began.load()) {
        landing.reset();
        return std::unexpected(inv("text v4 finish landing task failed"));
      }
      // Dropped with the runtime before it began: it lands here.
      if (!r) r = land(landing->parts, landing->landed);
      const Landed landed = landing->landed;
      landing.reset();
      if (!*r) return std::unexpected(std::move(r->error()));
      account(landed);
      return {};
    };
    const auto fail = [&](StorageError e) -> StorageResult<uint64_t> {
      VELK_TRY(join());
      return std::unexpected(std::move(e));
    };
    for (size_t lo = 0; lo < buffer.term_count();) {
      std::optional<TextV4SortBuffer::Inversion> window;
      {
        profile::TimedScope timed("text_v4::finish_window");
        auto gathered = buffer.invert_window(lo, window_bytes, config.pool, inversion_slices());
        if (!gathered) return fail(std::move(gathered).error());
        window = std::move(*gathered);
      }
      stats.finish_windows = byte_codec::saturating_add(stats.finish_windows, 1);
      std::vector<size_t> bounds;
      const TextV4SortBuffer::Inversion* shared = nullptr;
      uint64_t batch_bytes = 0;
      if (window->direct) {
        bounds = {lo, window->end_rank};
        batch_bytes = window_bytes;
      } else {
        scratch = std::max(scratch, window->bytes);
        const uint64_t tokens = window->offsets.back();
        const size_t runs = static_cast<size_t>(std::clamp<uint64_t>(tokens / kWindowRunTokens, 1, parts));
        bounds = buffer.split_window(*window, runs);
        shared = &*window;
      }
      lo = window->end_rank;
      if (!config.land_behind) {
        VELK_TRY(run_and_land(bounds, shared, batch_bytes));
        continue;
      }
      std::vector<FinishPart> out = run_parts(bounds, shared, batch_bytes);
      window.reset();
      VELK_TRY(join());
      landing.emplace();
      landing->parts = std::move(out);
      landing->task = config.pool->spawn_blocking(
          [&land, l = &*landing]() -> StorageResult<void> {
            l->began.store(true);
            return land(l->parts, l->landed);
          });
    }
    VELK_TRY(join());
    return scratch;
  }

  StorageResult<void> check_peak(uint64_t scratch = 0) {
    const uint64_t held = byte_codec::saturating_add(buffer.bytes(), scratch);
    stats.peak_sort_buffer_bytes = std::max(stats.peak_sort_buffer_bytes, held);
    stats.peak_logical_bytes =
        std::max(stats.peak_logical_bytes, byte_codec::saturating_add(held, last_reconciled_term ? last_reconciled_term->size() : 0));
    if (stats.peak_logical_bytes > budget()) {
      return std::unexpected(inv("text v4 external logical memory exceeded configured budget"));
    }
    return {};
  }

  StorageResult<void> check_record(uint64_t term_size) const {
    if (term_size + kRecordCharge > record_limit()) {
      return std::unexpected(pre(
          fmt::format("one text v4 sort record requires {} bytes, above the per-record budget", term_size + kRecordCharge)));
    }
    return {};
  }

  // Spills first when `cost` more bytes would pass the buffer's limit, or
  // when the buffer cannot take `document` as the next live one.
  StorageResult<void> make_room(uint64_t cost, const PreparedTextV4Payload* document = nullptr) {
    if (!buffer.empty() && (byte_codec::saturating_add(buffer.bytes(), cost) > buffer_limit() ||
                            (document && !buffer.takes_document(live_count, mutation_count, document->tokens.size())))) {
      VELK_TRY(spill());
    }
    return {};
  }

  // The buffer as one sorted run; nothing when it is empty.
  StorageResult<std::optional<TextV4Run>> write_run() {
    if (buffer.empty()) return std::optional<TextV4Run>();
    auto writer = VELK_TRY(TextV4RunWriter::create(config.spool_dir));
    uint64_t scratch = 0;
    VELK_TRY(buffer.emit(
        emit_scratch(), [&](const TextV4SortRecord& r) { return writer.write_record(r); }, &scratch));
    VELK_TRY(check_peak(scratch));
    buffer.clear();
    auto run = VELK_TRY(writer.finish());
    stats.spilled_runs = byte_codec::saturating_add(stats.spilled_runs, 1);
    stats.run_bytes_written = byte_codec::saturating_add(stats.run_bytes_written, run.length);
    return std::optional<TextV4Run>(std::move(run));
  }

  StorageResult<void> spill() {
    auto written = VELK_TRY(write_run());
    if (!written) return {};
    TextV4Run run = std::move(*written);
    size_t level = 0;
    while (level < levels.size() && levels[level]) {
      run = VELK_TRY(merge_runs(std::move(*levels[level]), std::move(run), config.spool_dir, record_limit()));
      levels[level].reset();
      stats.run_merges = byte_codec::saturating_add(stats.run_merges, 1);
      stats.run_bytes_written = byte_codec::saturating_add(stats.run_bytes_written, run.length);
      ++level;
    }
    if (level == levels.size()) levels.emplace_back();
    levels[level] = std::move(run);
    return {};
  }

  StorageResult<void> push(TextV4Mutation& m);
  // The checks of a mutation that come before its payloads are prepared.
  StorageResult<void> check_mutation(const TextV4PreparedMutation& m, bool has_before, bool has_after);
  StorageResult<void> push_checked(const TextV4PreparedMutation& m);
  static constexpr size_t kDocumentPendingBytes = size_t{64} << 10;
  StorageResult<void> write_pending_documents() {
    if (document_pending.empty()) return {};
    VELK_TRY(search::write_all(document_spool.fd(), document_pending));
    document_pending.clear();
    return {};
  }
  StorageResult<void> push_reconciled(TextV4ReconciledWinner& w);
  StorageResult<void> push_term_delta(std::string& term, int64_t delta);
  // The document record, occurrences and filter postings of a live payload.
  StorageResult<uint64_t> add_live(const NodeId& id, uint64_t lsn, const PreparedTextV4Payload& payload,
                                   uint64_t fingerprint);
  // The -1 frequency changes of a replaced or removed payload.
  StorageResult<void> add_before(const PreparedTextV4Payload& before);
  StorageResult<void> count_mutation();
  StorageResult<std::optional<TextV4Artifact>> finish();
};

TextV4ExternalBuilder::TextV4ExternalBuilder(std::unique_ptr<State> s) : s_(std::move(s)) {}
TextV4ExternalBuilder::TextV4ExternalBuilder(TextV4ExternalBuilder&&) noexcept = default;
TextV4ExternalBuilder& TextV4ExternalBuilder::operator=(TextV4ExternalBuilder&&) noexcept = default;
TextV4ExternalBuilder::~TextV4ExternalBuilder() = default;

const TextV4BuildStatistics& TextV4ExternalBuilder::statistics() const { return s_->stats; }

uint64_t TextV4ExternalBuilder::token_hash_seed() const { return s_->buffer.hash_seed(); }

std::vector<bool> TextV4ExternalBuilder::run_levels() const {
  std::vector<bool> out;
  for (const auto& l : s_->levels) out.push_back(l.has_value());
  return out;
}

StorageResult<TextV4ExternalBuilder> TextV4ExternalBuilder::create(
    const SearchLsmState& state, TextV4BuildContext context, search::IndexBuildConfig config, bool is_delta,
    std::optional<TextV4ReconciledStatistics> reconciled) {
  VELK_TRY(config.validate());
  if (reconciled && !is_delta) {
    return std::unexpected(pre("text v4 reconciled statistics are valid only for DeltaRun output"));
  }
  if (state.kind != SearchIndexKind::Text || state.generation_id == Uuid() || state.index_name.empty() ||
      context.segment_id == Uuid()) {
    return std::unexpected(inv("text v4 build context disagrees with text generation"));
  }
  const auto& ranges = context.event_ranges;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (ranges[i].start >= ranges[i].end || (i > 0 && ranges[i].start < ranges[i - 1].end)) {
      return std::unexpected(inv("search delta event ranges are empty, invalid, or overlapping"));
    }
  }
  if (ranges.empty()) return std::unexpected(inv("search delta event ranges are empty, invalid, or overlapping"));
  auto& props = context.complete_filter_properties;
  std::sort(props.begin(), props.end());
  props.erase(std::unique(props.begin(), props.end()), props.end());
  for (const auto& p : props) {
    if (p.empty()) return std::unexpected(inv("text v4 complete filter property is empty"));
  }
  auto s = std::make_unique<State>();
  s->lineage = search::SearchSegmentLineage::of(state);
  s->context = std::move(context);
  s->config = std::move(config);
  s->is_delta = is_delta;
  s->reconciled = reconciled;
  s->buffer = TextV4SortBuffer(!reconciled);
  if (reconciled) {
    s->document_delta = reconciled->document_delta;
    s->total_length_delta = reconciled->total_length_delta;
  }
  s->stats.memory_budget = s->config.memory_budget_bytes;
  auto version_file = VELK_TRY(search::create_spool_file(s->config.spool_dir));
  s->version_writer = VELK_TRY(search_delta::SearchVersionWriter::open(std::move(version_file)));
  s->document_spool = VELK_TRY(search::create_spool_file(s->config.spool_dir));
  return TextV4ExternalBuilder(std::move(s));
}

namespace {

// Runs one push; its first failure poisons the builder for good.
template <class F>
StorageResult<void> guarded(bool& poisoned, F&& push) {
  if (poisoned) return std::unexpected(pre("text v4 external builder is poisoned by an earlier push failure"));
  auto r = push();
  if (!r) poisoned = true;
  return r;
}

}  // namespace

StorageResult<void> TextV4ExternalBuilder::push(TextV4Mutation mutation) {
  return guarded(s_->poisoned, [&] { return s_->push(mutation); });
}

StorageResult<void> TextV4ExternalBuilder::push_prepared(const TextV4PreparedMutation& mutation) {
  return guarded(s_->poisoned, [&]() -> StorageResult<void> {
    VELK_TRY(s_->check_mutation(mutation, mutation.before.has_value(), mutation.after.has_value()));
    return s_->push_checked(mutation);
  });
}

StorageResult<void> TextV4ExternalBuilder::push_reconciled(TextV4ReconciledWinner winner) {
  return guarded(s_->poisoned, [&] { return s_->push_reconciled(winner); });
}

StorageResult<void> TextV4ExternalBuilder::push_term_delta(std::string term, int64_t delta) {
  return guarded(s_->poisoned, [&] { return s_->push_term_delta(term, delta); });
}

StorageResult<uint64_t> TextV4ExternalBuilder::State::add_live(const NodeId& id, uint64_t lsn,
                                                               const PreparedTextV4Payload& payload,
                                                               uint64_t fingerprint) {
  const uint64_t len = payload.tokens.size();
  if (len > UINT32_MAX) return std::unexpected(pre("text v4 document length exceeds u32"));
  const auto k = static_cast<uint32_t>(len);
  byte_codec::ByteWriter rec(kDocumentRecordLen);
  TextV4DocumentRecord{id, lsn, fingerprint, k}.encode(rec);
  const std::span<const uint8_t> record = rec.view();
  document_pending.insert(document_pending.end(), record.begin(), record.end());
  if (document_pending.size() >= kDocumentPendingBytes) VELK_TRY(write_pending_documents());
  document_digest.update(rec.view());
  // The per-record limit, checked in the order the records are made. One
  // pass over the tokens finds the longest and their bytes for the charge.
  size_t longest = 0;
  uint64_t token_bytes = 0;
  for (const auto& t : payload.tokens) {
    longest = std::max(longest, t.size());
    token_bytes += t.size();
  }
  if (longest + kRecordCharge > record_limit()) {
    if (!reconciled) {
      for (const auto& t : std::set<std::string_view>(payload.tokens.begin(), payload.tokens.end())) {
        VELK_TRY(check_record(t.size()));
      }
    }
    for (const auto& t : payload.tokens) VELK_TRY(check_record(t.size()));
  }
  std::vector<std::string> keys;
  keys.reserve(payload.filters.size());
  for (const auto& [name, value] : payload.filters) {
    keys.push_back(filter_sort_key(name, value));
    VELK_TRY(check_record(keys.back().size()));
  }
  // A bound, not the exact charge: every token and key counted as a new term.
  // The tokens' bytes stay far below 2^64 (each payload fits in memory);
  // the sum saturates as adding token by token would.
  constexpr uint64_t kPerToken = TextV4SortBuffer::kMaxOccurrenceCharge + TextV4SortBuffer::kTermCharge;
  uint64_t cost = byte_codec::saturating_add(TextV4SortBuffer::kDocumentCharge, token_bytes);
  cost = len > (UINT64_MAX - cost) / kPerToken ? UINT64_MAX : cost + len * kPerToken;
  for (const auto& k : keys) {
    cost = byte_codec::saturating_add(cost, TextV4SortBuffer::kEntryCharge + TextV4SortBuffer::kTermCharge + k.size());
  }
  VELK_TRY(make_room(cost, &payload));
  const bool hashed = payload.hash_seed == buffer.hash_seed() && payload.token_hashes.size() == payload.tokens.size();
  buffer.add_document(live_count, mutation_count, payload.tokens,
                      hashed ? std::span<const uint64_t>(payload.token_hashes) : std::span<const uint64_t>());
  for (const auto& key : keys) buffer.add_filter_posting(key, live_count);
  VELK_TRY(check_peak());
  if (live_count == UINT64_MAX) return std::unexpected(inv("text v4 live count overflows"));
  ++live_count;
  return len;
}

StorageResult<void> TextV4ExternalBuilder::State::add_before(const PreparedTextV4Payload& before) {
  const std::set<std::string_view> distinct(before.tokens.begin(), before.tokens.end());
  uint64_t cost = 0;
  for (const auto& t : distinct) {
    VELK_TRY(check_record(t.size()));
    cost = byte_codec::saturating_add(cost, TextV4SortBuffer::kEntryCharge + TextV4SortBuffer::kTermCharge + t.size());
  }
  VELK_TRY(make_room(cost));
  for (const auto& t : distinct) buffer.add_term_delta(t, -1, mutation_count);
  return check_peak();
}

StorageResult<void> TextV4ExternalBuilder::State::count_mutation() {
  if (mutation_count == UINT64_MAX) return std::unexpected(inv("text v4 mutation count overflows"));
  ++mutation_count;
  return check_peak();
}

StorageResult<void> TextV4ExternalBuilder::State::push_reconciled(TextV4ReconciledWinner& w) {
  if (!reconciled) return std::unexpected(pre("push_reconciled requires a reconciled text v4 DeltaRun builder"));
  if (w.lsn == 0) return std::unexpected(pre("text v4 reconciled version uses reserved LSN zero"));
  if (last_node_id && !(w.node_id > *last_node_id)) {
    return std::unexpected(pre("text v4 reconciled builder requires strictly ascending NodeIds"));
  }
  std::optional<PreparedTextV4Payload> payload;
  uint64_t fingerprint = 0;
  if (w.payload) {
    payload = VELK_TRY(PreparedTextV4Payload::from_image(*w.payload));
    // 64 bytes of per-record workspace per token, within half the budget.
    const uint64_t tokens = payload->tokens.size();
    if (tokens > (uint64_t{1} << 58) - 1 || tokens * 64 > budget() / 2) {
      return std::unexpected(pre(fmt::format(
          "one text v4 reconciled payload can require more than the {}-byte per-record workspace", budget() / 2)));
    }
    VELK_TRY(check_payload(context.complete_filter_properties, &*payload));
    fingerprint = VELK_TRY(payload_fingerprint(*payload));
  }
  const bool live = w.version.is_live();
  if (!payload && live) return std::unexpected(pre("text v4 reconciled live winner has no payload"));
  if (!payload && w.version.payload_fingerprint != search_delta::kCanonicalSuppressionFingerprint) {
    return std::unexpected(pre("text v4 reconciled suppress fingerprint is not canonical"));
  }
  if (payload && !live) return std::unexpected(pre("text v4 reconciled suppress winner carries a live payload"));
  if (payload && *w.version.live_ordinal == search_delta::kSuppressSentinel) {
    return std::unexpected(pre("text v4 reconciled live record uses the suppress ordinal"));
  }
  if (payload && fingerprint != w.version.payload_fingerprint) {
    return std::unexpected(pre("text v4 reconciled live payload fingerprint disagrees with its winner"));
  }
  last_node_id = w.node_id;
  if (!version_writer) return std::unexpected(inv("text v4 version writer is absent"));
  search_delta::SearchVersionRecord version{w.node_id, w.lsn, search_delta::kCanonicalSuppressionFingerprint, {}};
  if (payload) {
    version.payload_fingerprint = fingerprint;
    version.live_ordinal = live_count;
  }
  VELK_TRY(version_writer->push_record(version));
  if (!first_recorded) first_recorded = version.node_id;
  last_recorded = version.node_id;
  if (payload) {
    const uint64_t len = VELK_TRY(add_live(w.node_id, w.lsn, *payload, fingerprint));
    if (__builtin_add_overflow(final_live_length, len, &final_live_length)) {
      return std::unexpected(inv("text v4 final document length overflows"));
    }
  } else {
    if (suppress_count == UINT64_MAX) return std::unexpected(inv("text v4 suppress count overflows"));
    ++suppress_count;
  }
  return count_mutation();
}

StorageResult<void> TextV4ExternalBuilder::State::push_term_delta(std::string& term, int64_t delta) {
  if (!reconciled) return std::unexpected(pre("push_term_delta requires a reconciled text v4 DeltaRun builder"));
  if (term.empty() || std::string_view(term).starts_with(kFilterPrefix)) {
    return std::unexpected(pre("text v4 reconciled term statistic has an invalid term"));
  }
  if (last_reconciled_term && *last_reconciled_term >= term) {
    return std::unexpected(pre("text v4 reconciled term statistics must be strictly increasing"));
  }
  VELK_TRY(check_record(term.size()));
  VELK_TRY(make_room(TextV4SortBuffer::kEntryCharge + TextV4SortBuffer::kTermCharge + term.size()));
  buffer.add_reconciled(term, delta);
  last_reconciled_term = std::move(term);
  return check_peak();
}

StorageResult<void> TextV4ExternalBuilder::State::push(TextV4Mutation& m) {
  const uint64_t text_bytes = (m.before ? m.before->text.size() : 0) + (m.after ? m.after->text.size() : 0);
  TextV4PreparedMutation p{m.node_id, m.lsn, text_bytes, {}, {}, {}};
  VELK_TRY(check_mutation(p, m.before.has_value(), m.after.has_value()));
  if (m.before) p.before = VELK_TRY(PreparedTextV4Payload::from_image(*m.before));
  if (m.after) p.after = VELK_TRY(PreparedTextV4Payload::from_image(*m.after));
  return push_checked(p);
}

StorageResult<void> TextV4ExternalBuilder::State::check_mutation(const TextV4PreparedMutation& m, bool has_before,
                                                                 bool has_after) {
  if (reconciled) return std::unexpected(pre("text v4 reconciled DeltaRun requires push_reconciled"));
  if (m.lsn == 0) return std::unexpected(pre("text v4 external mutation uses reserved LSN zero"));
  if (last_node_id && !(m.node_id > *last_node_id)) {
    return std::unexpected(pre("text v4 external builder requires strictly ascending NodeIds"));
  }
  if (!is_delta && (has_before || !has_after)) {
    return std::unexpected(pre("text v4 base requires before=None and one live after-image"));
  }
  last_node_id = m.node_id;
  uint64_t charged = 0;
  if (__builtin_mul_overflow(m.text_bytes, uint64_t{64}, &charged) || charged > budget() / 2) {
    return std::unexpected(
        pre(fmt::format("one text v4 mutation can require more than the {}-byte per-record workspace", budget() / 2)));
  }
  return {};
}

StorageResult<void> TextV4ExternalBuilder::State::push_checked(const TextV4PreparedMutation& m) {
  auto& before = m.before;
  auto& after = m.after;
  VELK_TRY(check_payload(context.complete_filter_properties, before ? &*before : nullptr));
  VELK_TRY(check_payload(context.complete_filter_properties, after ? &*after : nullptr));
  if (!before && !after) return {};
  if (before && after && *before == *after) return {};

  if (!version_writer) return std::unexpected(inv("text v4 version writer is absent"));
  search_delta::SearchVersionRecord version;
  version.node_id = m.node_id;
  version.lsn = m.lsn;
  uint64_t fingerprint = 0;
  if (after) {
    fingerprint = m.after_fingerprint ? *m.after_fingerprint : VELK_TRY(payload_fingerprint(*after));
    version.payload_fingerprint = fingerprint;
    version.live_ordinal = live_count;
  } else {
    version.payload_fingerprint = search_delta::kCanonicalSuppressionFingerprint;
  }
  VELK_TRY(version_writer->push_record(version));
  if (!first_recorded) first_recorded = version.node_id;
  last_recorded = version.node_id;

  if (before) VELK_TRY(add_before(*before));
  uint64_t after_len = 0;
  if (after) {
    after_len = VELK_TRY(add_live(m.node_id, m.lsn, *after, fingerprint));
  } else {
    if (suppress_count == UINT64_MAX) return std::unexpected(inv("text v4 suppress count overflows"));
    ++suppress_count;
  }
  const int64_t doc_change = (after ? 1 : 0) - (before ? 1 : 0);
  if (__builtin_add_overflow(document_delta, doc_change, &document_delta)) {
    return std::unexpected(inv("text v4 signed document count overflows"));
  }
  const int64_t len_change = static_cast<int64_t>(after_len) - static_cast<int64_t>(before ? before->tokens.size() : 0);
  if (__builtin_add_overflow(total_length_delta, len_change, &total_length_delta)) {
    return std::unexpected(inv("text v4 signed total length overflows"));
  }
  return count_mutation();
}

StorageResult<std::optional<TextV4Artifact>> TextV4ExternalBuilder::finish() && {
  if (s_->poisoned) return std::unexpected(pre("cannot finish a poisoned text v4 external builder"));
  if (s_->mutation_count == 0) return std::optional<TextV4Artifact>();
  if (const auto& r = s_->reconciled) {
    const int64_t live = static_cast<int64_t>(s_->live_count);
    const int64_t suppress = static_cast<int64_t>(s_->suppress_count);
    if (r->document_delta < -suppress || r->document_delta > live) {
      return std::unexpected(pre(fmt::format(
          "text v4 reconciled document delta {} leaves feasible [{}, {}] bounds for {} live and {} suppress winners",
          r->document_delta, -suppress, live, live, suppress)));
    }
    if (r->total_length_delta > 0 && static_cast<uint64_t>(r->total_length_delta) > s_->final_live_length) {
      return std::unexpected(pre(fmt::format("text v4 reconciled total-length delta {} exceeds final live length {}",
                                             r->total_length_delta, s_->final_live_length)));
    }
  }
  return s_->finish();
}

StorageResult<std::optional<TextV4Artifact>> TextV4ExternalBuilder::State::finish() {
  // Nothing spilled: the records go from memory straight to the postings.
  // Otherwise the rest is spilled as a run of its own and the runs are
  // folded from the lowest up until two remain, which are merged straight
  // into the postings instead of into one more run file.
  const bool from_memory = levels.empty();
  std::vector<TextV4Run> runs;
  if (!from_memory) {
    if (auto last = VELK_TRY(write_run())) runs.push_back(std::move(*last));
  }
  for (auto& level : levels) {
    if (level) runs.push_back(std::move(*level));
    level.reset();
  }
  while (runs.size() > 2) {
    auto merged = VELK_TRY(merge_runs(std::move(runs[0]), std::move(runs[1]), config.spool_dir, record_limit()));
    stats.run_merges = byte_codec::saturating_add(stats.run_merges, 1);
    stats.run_bytes_written = byte_codec::saturating_add(stats.run_bytes_written, merged.length);
    runs.erase(runs.begin());
    runs[0] = std::move(merged);
  }

  if (!version_writer) return std::unexpected(inv("text v4 version writer is absent"));
  auto [version_file, vt] = VELK_TRY(search_delta::encode(std::move(*version_writer)));
  version_writer.reset();

  SpoolFile object = VELK_TRY(search::create_spool_file(config.spool_dir));
  FileSink sink(object.fd(), 0);
  VELK_TRY(sink.write(kMagic));
  if (VELK_TRY(sink.append_file(version_file.fd(), vt.length)) != vt.length) {
    return std::unexpected(inv("text v4 external version spool length changed"));
  }
  vt.offset = kMagic.size();

  uint64_t doc_len = 0;
  if (__builtin_mul_overflow(live_count, kDocumentRecordLen, &doc_len)) {
    return std::unexpected(inv("text v4 document table length overflows"));
  }
  VELK_TRY(write_pending_documents());
  if (VELK_TRY(search::file_length(document_spool.fd())) != doc_len) {
    return std::unexpected(inv("text v4 external document spool length changed"));
  }
  const TextV4DocumentTableRef documents{sink.position(), doc_len, live_count,
                                         checksum::nonzero_digest(document_digest.digest())};
  if (VELK_TRY(sink.append_file(document_spool.fd(), doc_len)) != doc_len) {
    return std::unexpected(inv("text v4 external document copy length changed"));
  }

  // Postings: the records, in record order, hold the filter postings first,
  // then every term's frequency changes and occurrences, term by term.
  PostingsRegionWriter region(sink, static_cast<uint32_t>(config.posting_block_documents),
                              static_cast<int>(config.block_zstd_level), record_limit());
  region.reuse_frames(config.frame_reuse.get());
  auto terms = VELK_TRY(TermSpool::create(config.spool_dir, record_limit()));
  auto filters = VELK_TRY(FilterSpool::create(config.spool_dir, live_count, record_limit(), resident_budget()));
  if (config.pool) {
    region.compress_on(*config.pool, compress_queue_bytes(),
                       [&terms](TextV4TermEntry e) { return terms.append(e); });
  }
  std::optional<std::string> term;
  int64_t delta_df = 0;
  // The open posting; its positions buffer is reused from one to the next.
  bool open = false;
  uint64_t open_ordinal = 0;
  uint32_t open_length = 0;
  std::vector<uint32_t> positions;
  auto close_posting = [&]() -> StorageResult<void> {
    if (open) VELK_TRY(region.add(open_ordinal, open_length, positions));
    open = false;
    positions.clear();
    return {};
  };
  auto close_term = [&]() -> StorageResult<void> {
    VELK_TRY(close_posting());
    if (term) {
      if (auto e = VELK_TRY(region.finish_term(std::move(*term), delta_df))) VELK_TRY(terms.append(*e));
    }
    term.reset();
    delta_df = 0;
    return {};
  };
  auto consume = [&](const TextV4SortRecord& rec) -> StorageResult<void> {
    if (rec.kind == TextV4SortRecord::Kind::FilterPosting) {
      if (term) return std::unexpected(inv("text v4 filter posting follows the first term"));
      auto [name, value] = VELK_TRY(decode_filter_key(rec.term));
      return filters.add(name, value, rec.value);
    }
    if (!term || *term != rec.term) {
      VELK_TRY(close_term());
      term = rec.term;
    }
    if (rec.kind == TextV4SortRecord::Kind::TermDelta) {
      delta_df += rec.sign;
    } else if (rec.kind == TextV4SortRecord::Kind::ReconciledTermDelta) {
      delta_df += static_cast<int64_t>(rec.value);
    } else if (rec.kind == TextV4SortRecord::Kind::Occurrence) {
      if (open && open_ordinal != rec.value) VELK_TRY(close_posting());
      if (!open) {
        open = true;
        open_ordinal = rec.value;
        open_length = rec.document_length;
      }
      positions.push_back(rec.position);
    }
    return {};
  };
  // What the postings pass holds besides the assembly: one record of the
  // run reader, or the buffer with its scratch.
  uint64_t reading = record_limit() * std::max<uint64_t>(1, runs.size());
  uint64_t held = 0;
  // Raw blocks the runs of a parallel finish compressed at once.
  uint64_t compressing = 0;
  if (runs.size() == 2) {
    VELK_TRY(merge_runs_into(std::move(runs[0]), std::move(runs[1]), record_limit(), consume));
  } else if (runs.size() == 1) {
    auto reader = VELK_TRY(TextV4RunReader::open(std::move(runs[0]), record_limit()));
    TextV4SortRecord rec;
    while (VELK_TRY(reader.next_into(rec))) VELK_TRY(consume(rec));
  } else if (from_memory && !buffer.empty()) {
    // What `consume` does with the records, term by term.
    struct Sink : TextV4SortBuffer::TermSink {
      PostingsRegionWriter& region;
      TermSpool& terms;
      FilterSpool& filters;
      bool term_seen = false;
      Sink(PostingsRegionWriter& r, TermSpool& t, FilterSpool& f) : region(r), terms(t), filters(f) {}
      StorageResult<void> filter_posting(std::string_view key, uint64_t ordinal) override {
        if (term_seen) return std::unexpected(inv("text v4 filter posting follows the first term"));
        auto [name, value] = VELK_TRY(decode_filter_key(key));
        return filters.add(name, value, ordinal);
      }
      StorageResult<void> posting(uint64_t ordinal, uint32_t document_length,
                                  std::span<const uint32_t> positions) override {
        return region.add(ordinal, document_length, positions);
      }
      StorageResult<void> end_term(std::string_view term, int64_t delta_df) override {
        term_seen = true;
        if (auto e = VELK_TRY(region.finish_term(std::string(term), delta_df))) VELK_TRY(terms.append(*e));
        return {};
      }
    } term_sink(region, terms, filters);
    uint64_t scratch = 0;
    const bool inverted = invert_at_once();
    if (const size_t parts = finish_parts(); parts > 1) {
      scratch = VELK_TRY(finish_in_parts(parts, inverted, region, sink, terms, filters, compressing));
    } else {
      VELK_TRY(buffer.emit_terms(emit_scratch(), term_sink, &scratch));
    }
    VELK_TRY(check_peak(scratch));
    held = reading = byte_codec::saturating_add(buffer.bytes(), scratch);
  }
  buffer.clear();
  VELK_TRY(close_term());
  VELK_TRY(region.drain());
  if (config.frame_reuse) stats.reused_frames = config.frame_reuse->hits();
  const TextV4PostingsRegionRef postings = region.finish();
  VELK_TRY(filters.finish());

  // Peak accounting of the finish (sums saturate): R, D and E are the
  // resident directories of the filter records, the dictionary blocks and
  // the filter output; a raw block is charged three times (raw, compressed,
  // and the compressor's window).
  using byte_codec::saturating_add;
  const auto raise_peak = [&](uint64_t v) { stats.peak_logical_bytes = std::max(stats.peak_logical_bytes, v); };
  const auto triple = [](uint64_t v) { return saturating_add(saturating_add(v, v), v); };
  stats.run_bytes_written = saturating_add(stats.run_bytes_written, saturating_add(terms.length(), filters.spool_length()));
  stats.filter_spool_length = filters.spool_length();
  stats.filter_directory_records = filters.record_count();
  stats.largest_raw_posting_block = region.largest_raw_block();
  stats.largest_filter_bytes = filters.largest_accumulator();
  const uint64_t r = filters.directory_resident();
  stats.retained_bytes = std::max(stats.retained_bytes, r);
  raise_peak(saturating_add(saturating_add(filters.largest_accumulator(), r), held));
  raise_peak(saturating_add(
      saturating_add(reading, triple(std::max({region.largest_raw_block(), region.queue_peak(), compressing}))), r));

  auto dictionary = VELK_TRY(write_dictionary_blocks(
      sink, terms, static_cast<uint32_t>(config.dictionary_block_terms), static_cast<int>(config.block_zstd_level),
      record_limit(), resident_budget(), config.pool, compress_queue_bytes()));
  const uint64_t d = dictionary.resident_bytes;
  stats.largest_raw_dictionary_block = dictionary.largest_raw_block;
  stats.retained_bytes = std::max(stats.retained_bytes, saturating_add(r, d));
  raise_peak(saturating_add(triple(std::max(dictionary.largest_raw_block, dictionary.queue_peak)), saturating_add(r, d)));

  auto filter_dir = VELK_TRY(filters.write(sink, context.complete_filter_properties, config.filter_distinct_value_cap,
                                           static_cast<int>(config.block_zstd_level)));
  const uint64_t e = filters.output_resident();
  stats.largest_filter_bytes = std::max(stats.largest_filter_bytes, filters.largest_block());
  stats.retained_bytes = std::max(stats.retained_bytes, saturating_add(d, e));
  raise_peak(saturating_add(saturating_add(saturating_add(r, d), e), triple(filters.largest_block())));

  const SegmentIdentity identity{lineage, context.segment_id, is_delta, context.event_ranges};
  const uint64_t footer_start = sink.position();
  auto segment = VELK_TRY(write_footer(sink, identity, vt, document_delta, total_length_delta, documents, postings,
                                       std::move(dictionary.blocks), std::move(filter_dir), record_limit()));
  const uint64_t footer_len = sink.position() - footer_start - kTrailerLen;
  raise_peak(saturating_add(stats.retained_bytes, footer_len));
  VELK_TRY(sink.flush());
  const uint64_t length = sink.position();
  if (VELK_TRY(search::file_length(object.fd())) != length) {
    return std::unexpected(inv("text v4 external artifact length changed"));
  }
  if (stats.peak_logical_bytes > budget()) {
    return std::unexpected(inv("text v4 external peak accounting exceeds configured budget"));
  }
  VELK_TRY(search::seek_to(object.fd(), 0));
  return std::optional<TextV4Artifact>(
      TextV4Artifact{std::move(segment), std::move(object), length, stats, first_recorded.value_or(NodeId()), last_recorded});
}

}  // namespace velk::text_v4
