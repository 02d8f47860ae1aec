#include "storage/search/search_flush_feed.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "core/byte_codec.h"
#include "core/profile.h"
#include "core/runtime/runtime.h"
#include "storage/record/write_record.h"
#include "storage/search/text_v4_payload.h"

namespace velk::search {

namespace {

constexpr std::string_view kClassifierDomain = "VelkDB/SearchFlushClassifier/v1";
constexpr uint16_t kClassifierVersion = 1;

// The node after the flushed mutation, parsed once for every entry.
struct AfterImage {
  PropertyMap properties;
  std::vector<uint32_t> labels;
};

struct Images {
  const SearchFlushBeforeImage* before;
  const AfterImage* after;

  bool before_labelled(std::string_view label) const {
    return before && std::find(before->labels.begin(), before->labels.end(), label) != before->labels.end();
  }
  bool after_labelled(std::optional<uint32_t> label_id) const {
    return after && label_id && std::find(after->labels.begin(), after->labels.end(), *label_id) != after->labels.end();
  }
};

// What preparing a mutation reads of an entry, copied, so that preparing
// never touches the entry a push changes.
struct EntrySettings {
  bool text = false;
  std::vector<std::string> text_properties;
  std::vector<std::string> filter_properties;
  std::string label;
  std::optional<uint32_t> label_id;
  // The text builder's token hash seed, so after images are hashed here.
  uint64_t token_seed = 0;
};

std::vector<EntrySettings> settings_of(const std::vector<SearchFlushEntry>& entries) {
  std::vector<EntrySettings> out;
  out.reserve(entries.size());
  for (const SearchFlushEntry& e : entries) {
    const auto* t = std::get_if<TextFlushIndex>(&e.index);
    out.push_back(EntrySettings{t != nullptr, t ? t->text_properties : std::vector<std::string>{}, e.filter_properties,
                                e.label, e.label_id, t ? t->builder.token_hash_seed() : 0});
  }
  return out;
}

StorageResult<void> feed_vector(SearchFlushEntry& e, VectorFlushIndex& v, const SearchFlushMutation& m,
                                const Images& images) {
  vector_v6::VectorMutation mutation{m.node_id, m.lsn, std::nullopt, std::nullopt};
  if (images.before) {
    mutation.before = extract_indexable_vector(v.descriptor, e.filter_properties, images.before_labelled(e.label),
                                               images.before->properties);
  }
  if (images.after) {
    mutation.after = extract_indexable_vector(v.descriptor, e.filter_properties, images.after_labelled(e.label_id),
                                              images.after->properties);
  }
  std::optional<uint64_t> before, after;
  if (mutation.before) before = VELK_TRY(vector_v6::payload_fingerprint(*mutation.before));
  if (mutation.after) after = VELK_TRY(vector_v6::payload_fingerprint(*mutation.after));
  update_classification(e.classification, m.node_id, m.lsn, before, after);
  return v.builder.push(std::move(mutation));
}

// One text index's view of one mutation: its images tokenised and
// fingerprinted, or the first error doing so.
struct PreparedText {
  std::optional<StorageError> error;
  text_v4::TextV4PreparedMutation mutation;
  std::optional<uint64_t> before_fingerprint;
};

// Everything of one mutation that needs no builder: the parsed after-image
// and each text index's prepared payloads.
struct PreparedMutation {
  std::optional<StorageError> error;
  std::optional<AfterImage> after;
  std::vector<PreparedText> texts;  // by entry; empty slots for vector entries
};

// Prepares an image as the builder's own push would, then fingerprints it.
StorageResult<std::pair<text_v4::PreparedTextV4Payload, uint64_t>> prepare_image(const EntrySettings& e,
                                                                                const text_v4::TextV4Image& image) {
  auto prepared = VELK_TRY(text_v4::PreparedTextV4Payload::from_image(image));
  VELK_TRY(text_v4::check_payload(e.filter_properties, &prepared));
  const uint64_t fingerprint = VELK_TRY(text_v4::payload_fingerprint(prepared));
  return std::pair{std::move(prepared), fingerprint};
}

StorageResult<void> prepare_text(const EntrySettings& e, const SearchFlushMutation& m, const Images& images,
                                 PreparedText& out) {
  std::optional<text_v4::TextV4Image> before;
  std::optional<text_v4::TextV4Image> after;
  if (images.before) {
    before = text_v4::extract_image(e.text_properties, e.filter_properties, images.before_labelled(e.label),
                                    images.before->properties);
  }
  if (images.after) {
    after = text_v4::extract_image(e.text_properties, e.filter_properties, images.after_labelled(e.label_id),
                                   images.after->properties);
  }
  out.mutation.node_id = m.node_id;
  out.mutation.lsn = m.lsn;
  out.mutation.text_bytes = (before ? before->text.size() : 0) + (after ? after->text.size() : 0);
  if (before) {
    auto [prepared, fingerprint] = VELK_TRY(prepare_image(e, *before));
    out.mutation.before = std::move(prepared);
    out.before_fingerprint = fingerprint;
  }
  if (after) {
    auto [prepared, fingerprint] = VELK_TRY(prepare_image(e, *after));
    prepared.hash_tokens(e.token_seed);
    out.mutation.after = std::move(prepared);
    out.mutation.after_fingerprint = fingerprint;
  }
  return {};
}

PreparedMutation prepare_mutation(const std::vector<EntrySettings>& entries, const SearchFlushMutation& m) {
  PreparedMutation out;
  if (m.after_image) {
    auto record = NodeWriteRecord::from_json(*m.after_image);
    if (!record) {
      out.error = StorageError(record.error());
      return out;
    }
    out.after = AfterImage{std::move(record->properties), std::move(record->labels)};
  }
  const Images images{m.before_image ? &*m.before_image : nullptr, out.after ? &*out.after : nullptr};
  out.texts.resize(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].text) {
      if (auto r = prepare_text(entries[i], m, images, out.texts[i]); !r) out.texts[i].error = std::move(r.error());
    }
  }
  return out;
}

StorageResult<void> feed_text(SearchFlushEntry& e, TextFlushIndex& t, const SearchFlushMutation& m,
                              PreparedText& p) {
  if (p.error) return std::unexpected(std::move(*p.error));
  const std::optional<uint64_t> before = p.before_fingerprint;
  const std::optional<uint64_t> after = p.mutation.after_fingerprint;
  if (after && (!before || *before != *after)) {
    if (__builtin_add_overflow(t.live_token_count, uint64_t{p.mutation.after->tokens.size()}, &t.live_token_count)) {
      return std::unexpected(StorageError::invariant("FT4 live token count overflows"));
    }
  }
  update_classification(e.classification, m.node_id, m.lsn, before, after);
  return t.builder.push_prepared(p.mutation);
}

// Hands one prepared mutation to every entry's builder, in entry order.
StorageResult<void> push_prepared_mutation(std::vector<SearchFlushEntry>& entries, const SearchFlushMutation& m,
                                           PreparedMutation& here) {
  if (here.error) return std::unexpected(std::move(*here.error));
  const Images images{m.before_image ? &*m.before_image : nullptr, here.after ? &*here.after : nullptr};
  for (size_t j = 0; j < entries.size(); ++j) {
    auto& e = entries[j];
    if (auto* v = std::get_if<VectorFlushIndex>(&e.index)) {
      VELK_TRY(feed_vector(e, *v, m, images));
    } else {
      VELK_TRY(feed_text(e, std::get<TextFlushIndex>(e.index), m, here.texts[j]));
    }
  }
  return {};
}

}  // namespace

checksum::Xxh3Hasher search_flush_classifier_hasher(SearchIndexKind kind) {
  checksum::Xxh3Hasher h;
  byte_codec::ByteWriter w(kClassifierDomain.size() + 3);
  w.raw(kClassifierDomain);
  w.u16(kClassifierVersion);
  w.u8(kind == SearchIndexKind::Text ? 1 : 0);
  h.update(w.view());
  return h;
}

void update_classification(checksum::Xxh3Hasher& digest, const NodeId& node_id, uint64_t lsn,
                           std::optional<uint64_t> before, std::optional<uint64_t> after) {
  text_v4::mutation_digest_update(digest, node_id, lsn, before, after);
}

namespace {

constexpr size_t kSlice = 64;
constexpr uint8_t kFree = 0;
constexpr uint8_t kClaimed = 1;
constexpr uint8_t kPrepared = 2;

// One chunk's mutations and what is prepared of them, slice by slice.
struct ChunkWork {
  std::vector<SearchFlushMutation> mutations;
  std::vector<PreparedMutation> prepared;
  // Per slice, under PreparerShared::mu.
  std::vector<uint8_t> state;
  // No slice before this one is free.
  size_t next = 0;

  size_t slices() const { return state.size(); }
  void prepare_slice(const std::vector<EntrySettings>& settings, size_t k) {
    const size_t hi = std::min(mutations.size(), (k + 1) * kSlice);
    for (size_t i = k * kSlice; i < hi; ++i) prepared[i] = prepare_mutation(settings, mutations[i]);
  }
};

}  // namespace

// What the preparer's workers and its chunks share; outlives both.
struct PreparerShared {
  std::vector<EntrySettings> settings;
  std::mutex mu;
  std::condition_variable work_cv;  // a chunk queued, or stop
  std::condition_variable done_cv;  // a slice prepared
  std::deque<std::shared_ptr<ChunkWork>> queue;
  // Chunks fed in full, whose mutations and prepared payloads a worker
  // frees: freeing them cost the feeding thread, the one serial step, about
  // a sixth of its time.
  std::vector<std::shared_ptr<ChunkWork>> spent;
  size_t running = 0;  // workers in their loop
  bool stop = false;

  // The first free slice of the queued chunks, claimed; nothing when none.
  std::optional<std::pair<std::shared_ptr<ChunkWork>, size_t>> claim() {
    while (!queue.empty()) {
      ChunkWork& w = *queue.front();
      while (w.next < w.slices() && w.state[w.next] != kFree) ++w.next;
      if (w.next < w.slices()) {
        w.state[w.next] = kClaimed;
        return std::pair{queue.front(), w.next++};
      }
      queue.pop_front();
    }
    return std::nullopt;
  }

  bool any_free() const {
    for (const auto& w : queue) {
      for (size_t k = w->next; k < w->slices(); ++k) {
        if (w->state[k] == kFree) return true;
      }
    }
    return false;
  }

  void worker() {
    {
      std::lock_guard lock(mu);
      ++running;
    }
    for (;;) {
      std::optional<std::pair<std::shared_ptr<ChunkWork>, size_t>> got;
      std::shared_ptr<ChunkWork> drop;
      bool more = false;
      {
        std::unique_lock lock(mu);
        // Freeing first keeps the spent chunks held at any time few.
        work_cv.wait(lock, [&] {
          if (stop) return true;
          if (!spent.empty()) {
            drop = std::move(spent.back());
            spent.pop_back();
            return true;
          }
          return (got = claim()).has_value();
        });
        if (!drop && !got) {
          --running;
          return;
        }
        more = !spent.empty() || any_free();
      }
      // Workers wake one another, so that queuing a chunk wakes one thread.
      if (more) work_cv.notify_one();
      if (drop) {
        drop.reset();
        continue;
      }
      got->first->prepare_slice(settings, got->second);
      {
        std::lock_guard lock(mu);
        got->first->state[got->second] = kPrepared;
      }
      done_cv.notify_all();
    }
  }
};

// Parsing and tokenising need no builder: with a pool they run in small
// slices on its blocking threads from the moment a chunk is queued, while
// the pushing thread hands finished slices to the builders in input order,
// so they see what a serial feed gives them and meet its first error. A
// slice nobody has claimed yet (the pool busy, or stopping) is prepared by
// the pushing thread.
class SearchFlushChunk {
 public:
  SearchFlushChunk(std::shared_ptr<PreparerShared> shared, std::shared_ptr<ChunkWork> work)
      : shared_(std::move(shared)), work_(std::move(work)) {}

  // A chunk dropped before it is pushed (a failure before it) leaves the
  // queue; a slice being prepared keeps its part alive until it is done.
  ~SearchFlushChunk() {
    bool handed = false;
    {
      std::lock_guard lock(shared_->mu);
      std::erase(shared_->queue, work_);
      for (uint8_t& st : work_->state) {
        if (st == kFree) st = kClaimed;
      }
      // Without a running worker (a stopping pool) the chunk is freed here.
      if (!shared_->stop && shared_->running > 0) {
        shared_->spent.push_back(std::move(work_));
        handed = true;
      }
    }
    if (handed) shared_->work_cv.notify_one();
  }

  StorageResult<std::vector<SearchFlushEntry>> push(std::vector<SearchFlushEntry> entries) {
    ChunkWork& w = *work_;
    for (size_t k = 0; k < w.slices(); ++k) {
      bool mine = false;
      {
        std::unique_lock lock(shared_->mu);
        if (w.state[k] == kFree) {
          w.state[k] = kClaimed;
          mine = true;
        } else if (w.state[k] != kPrepared) {
          // The feed's one serial step idle: the workers are behind.
          profile::TimedScope waited("flush::search_feed_wait");
          shared_->done_cv.wait(lock, [&] { return w.state[k] == kPrepared; });
        }
      }
      if (mine) w.prepare_slice(shared_->settings, k);
      profile::TimedScope timed("flush::search_feed_push");
      const size_t hi = std::min(w.mutations.size(), (k + 1) * kSlice);
      // The prepared payloads stay in the chunk: a worker frees them.
      for (size_t i = k * kSlice; i < hi; ++i) VELK_TRY(push_prepared_mutation(entries, w.mutations[i], w.prepared[i]));
    }
    return entries;
  }

 private:
  std::shared_ptr<PreparerShared> shared_;
  std::shared_ptr<ChunkWork> work_;
};

void SearchFlushChunkDeleter::operator()(SearchFlushChunk* c) const { delete c; }

SearchFlushPreparer::SearchFlushPreparer(const std::vector<SearchFlushEntry>& entries, runtime::Runtime& pool)
    : shared_(std::make_shared<PreparerShared>()) {
  shared_->settings = settings_of(entries);
  const size_t lanes = std::max<size_t>(1, pool.worker_count());
  group_ = std::make_unique<runtime::TaskGroup>(pool, lanes, true);
  for (size_t w = 0; w < lanes; ++w) group_->spawn([shared = shared_] { shared->worker(); });
}

SearchFlushPreparer::~SearchFlushPreparer() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->stop = true;
  }
  shared_->work_cv.notify_all();
  group_.reset();
}

SearchFlushChunkPtr SearchFlushPreparer::start(std::vector<SearchFlushMutation> mutations) {
  auto work = std::make_shared<ChunkWork>();
  work->prepared.resize(mutations.size());
  work->state.assign((mutations.size() + kSlice - 1) / kSlice, kFree);
  work->mutations = std::move(mutations);
  {
    std::lock_guard lock(shared_->mu);
    shared_->queue.push_back(work);
  }
  shared_->work_cv.notify_one();
  return SearchFlushChunkPtr(new SearchFlushChunk(shared_, std::move(work)));
}

StorageResult<std::vector<SearchFlushEntry>> feed_search_flush_chunk(std::vector<SearchFlushEntry> entries,
                                                                     SearchFlushChunkPtr chunk,
                                                                     SearchFlushPermits permits) {
  // Held to the end of the run, failure included.
  const SearchFlushPermits held = std::move(permits);
  return chunk->push(std::move(entries));
}

StorageResult<std::vector<SearchFlushEntry>> build_search_delta_blocking(std::vector<SearchFlushEntry> entries,
                                                                         std::vector<SearchFlushMutation> mutations,
                                                                         SearchFlushPermits permits,
                                                                         runtime::Runtime* pool) {
  if (pool && mutations.size() > 1) {
    SearchFlushPreparer preparer(entries, *pool);
    return feed_search_flush_chunk(std::move(entries), preparer.start(std::move(mutations)), std::move(permits));
  }
  const SearchFlushPermits held = std::move(permits);
  const std::vector<EntrySettings> settings = settings_of(entries);
  for (const SearchFlushMutation& m : mutations) {
    PreparedMutation here = prepare_mutation(settings, m);
    VELK_TRY(push_prepared_mutation(entries, m, here));
  }
  return entries;
}

}  // namespace velk::search
