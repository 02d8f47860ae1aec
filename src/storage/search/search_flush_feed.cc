#include "storage/search/search_flush_feed.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/byte_codec.h"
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

  bool before_labelled(const SearchFlushEntry& e) const {
    return before && std::find(before->labels.begin(), before->labels.end(), e.label) != before->labels.end();
  }
  bool after_labelled(const SearchFlushEntry& e) const {
    return after && e.label_id &&
           std::find(after->labels.begin(), after->labels.end(), *e.label_id) != after->labels.end();
  }
};

StorageResult<void> feed_vector(SearchFlushEntry& e, VectorFlushIndex& v, const SearchFlushMutation& m,
                                const Images& images) {
  vector_v6::VectorMutation mutation{m.node_id, m.lsn, std::nullopt, std::nullopt};
  if (images.before) {
    mutation.before = extract_indexable_vector(v.descriptor, e.filter_properties, images.before_labelled(e),
                                               images.before->properties);
  }
  if (images.after) {
    mutation.after = extract_indexable_vector(v.descriptor, e.filter_properties, images.after_labelled(e),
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
StorageResult<std::pair<text_v4::PreparedTextV4Payload, uint64_t>> prepare_image(const SearchFlushEntry& e,
                                                                                const text_v4::TextV4Image& image) {
  auto prepared = VELK_TRY(text_v4::PreparedTextV4Payload::from_image(image));
  VELK_TRY(text_v4::check_payload(e.filter_properties, &prepared));
  const uint64_t fingerprint = VELK_TRY(text_v4::payload_fingerprint(prepared));
  return std::pair{std::move(prepared), fingerprint};
}

StorageResult<void> prepare_text(const SearchFlushEntry& e, const TextFlushIndex& t, const SearchFlushMutation& m,
                                 const Images& images, PreparedText& out) {
  std::optional<text_v4::TextV4Image> before;
  std::optional<text_v4::TextV4Image> after;
  if (images.before) {
    before = text_v4::extract_image(t.text_properties, e.filter_properties, images.before_labelled(e),
                                    images.before->properties);
  }
  if (images.after) {
    after = text_v4::extract_image(t.text_properties, e.filter_properties, images.after_labelled(e),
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
    out.mutation.after = std::move(prepared);
    out.mutation.after_fingerprint = fingerprint;
  }
  return {};
}

// Reads only the entries' settings, never their builders: runs on any thread.
PreparedMutation prepare_mutation(const std::vector<SearchFlushEntry>& entries, const SearchFlushMutation& m) {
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
    if (const auto* t = std::get_if<TextFlushIndex>(&entries[i].index)) {
      if (auto r = prepare_text(entries[i], *t, m, images, out.texts[i]); !r) out.texts[i].error = std::move(r.error());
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
  return t.builder.push_prepared(std::move(p.mutation));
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

StorageResult<std::vector<SearchFlushEntry>> build_search_delta_blocking(std::vector<SearchFlushEntry> entries,
                                                                         std::vector<SearchFlushMutation> mutations,
                                                                         SearchFlushPermits permits,
                                                                         runtime::Runtime* pool) {
  // Held to the end of the run, failure included.
  const SearchFlushPermits held = std::move(permits);
  // Parsing and tokenising need no builder: with a pool they run in small
  // slices on its blocking threads while this thread hands finished slices
  // to the builders in input order, so they see what a serial feed gives
  // them and meet its first error. A slice nobody has claimed yet (the
  // pool busy, or stopping) is prepared here.
  const auto push_one = [&](size_t i, PreparedMutation& here) -> StorageResult<void> {
    const auto& m = mutations[i];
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
  };
  if (!pool || mutations.size() <= 1) {
    for (size_t i = 0; i < mutations.size(); ++i) {
      PreparedMutation here = prepare_mutation(entries, mutations[i]);
      VELK_TRY(push_one(i, here));
    }
    return entries;
  }
  constexpr size_t kSlice = 64;
  const size_t slices = (mutations.size() + kSlice - 1) / kSlice;
  std::vector<PreparedMutation> prepared(mutations.size());
  // Per slice: 0 free, 1 claimed, 2 prepared.
  struct Progress {
    std::unique_ptr<std::atomic<uint8_t>[]> state;
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::condition_variable cv;
  } progress;
  progress.state = std::make_unique<std::atomic<uint8_t>[]>(slices);
  for (size_t k = 0; k < slices; ++k) progress.state[k].store(0);
  const auto prepare_slice = [&](size_t k) {
    const size_t hi = std::min(mutations.size(), (k + 1) * kSlice);
    for (size_t i = k * kSlice; i < hi; ++i) prepared[i] = prepare_mutation(entries, mutations[i]);
  };
  {
    const size_t lanes = std::max<size_t>(1, pool->worker_count());
    runtime::TaskGroup group(*pool, lanes, true);
    for (size_t w = 0; w < std::min(lanes, slices); ++w) {
      group.spawn([&] {
        while (!progress.stop.load()) {
          const size_t k = progress.next.fetch_add(1);
          if (k >= slices) return;
          uint8_t free = 0;
          if (!progress.state[k].compare_exchange_strong(free, 1)) continue;
          prepare_slice(k);
          {
            std::lock_guard lock(progress.mu);
            progress.state[k].store(2);
          }
          progress.cv.notify_all();
        }
      });
    }
    // Stops the preparers early when a push fails; the group then waits for
    // the slices they are in.
    struct StopOnExit {
      Progress& p;
      ~StopOnExit() { p.stop.store(true); }
    } stop_on_exit{progress};
    for (size_t k = 0; k < slices; ++k) {
      uint8_t free = 0;
      if (progress.state[k].compare_exchange_strong(free, 1)) {
        prepare_slice(k);
      } else {
        std::unique_lock lock(progress.mu);
        progress.cv.wait(lock, [&] { return progress.state[k].load() == 2; });
      }
      const size_t hi = std::min(mutations.size(), (k + 1) * kSlice);
      for (size_t i = k * kSlice; i < hi; ++i) {
        PreparedMutation here = std::move(prepared[i]);
        VELK_TRY(push_one(i, here));
      }
    }
  }
  return entries;
}

}  // namespace velk::search
