#include "storage/search/search_flush_feed.h"

#include <algorithm>

#include "core/byte_codec.h"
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

// The payload's fingerprint and token count, after the builder's own check.
StorageResult<std::pair<uint64_t, uint64_t>> prepare_text(const SearchFlushEntry& e, const text_v4::TextV4Image& image) {
  auto prepared = VELK_TRY(text_v4::PreparedTextV4Payload::from_image(image));
  VELK_TRY(text_v4::check_payload(e.filter_properties, &prepared));
  const uint64_t fingerprint = VELK_TRY(text_v4::payload_fingerprint(prepared));
  return std::pair{fingerprint, uint64_t{prepared.tokens.size()}};
}

StorageResult<void> feed_text(SearchFlushEntry& e, TextFlushIndex& t, const SearchFlushMutation& m,
                              const Images& images) {
  text_v4::TextV4Mutation mutation{m.node_id, m.lsn, std::nullopt, std::nullopt};
  if (images.before) {
    mutation.before = text_v4::extract_image(t.text_properties, e.filter_properties, images.before_labelled(e),
                                             images.before->properties);
  }
  if (images.after) {
    mutation.after = text_v4::extract_image(t.text_properties, e.filter_properties, images.after_labelled(e),
                                            images.after->properties);
  }
  std::optional<uint64_t> before, after;
  uint64_t after_tokens = 0;
  if (mutation.before) before = VELK_TRY(prepare_text(e, *mutation.before)).first;
  if (mutation.after) {
    const auto [fingerprint, tokens] = VELK_TRY(prepare_text(e, *mutation.after));
    after = fingerprint;
    after_tokens = tokens;
  }
  if (after && (!before || *before != *after)) {
    if (__builtin_add_overflow(t.live_token_count, after_tokens, &t.live_token_count)) {
      return std::unexpected(StorageError::invariant("FT4 live token count overflows"));
    }
  }
  update_classification(e.classification, m.node_id, m.lsn, before, after);
  return t.builder.push(std::move(mutation));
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
                                                                         SearchFlushPermits permits) {
  // Held to the end of the run, failure included.
  const SearchFlushPermits held = std::move(permits);
  for (const auto& m : mutations) {
    std::optional<AfterImage> after;
    if (m.after_image) {
      auto record = NodeWriteRecord::from_json(*m.after_image);
      if (!record) return std::unexpected(StorageError(record.error()));
      after = AfterImage{std::move(record->properties), std::move(record->labels)};
    }
    const Images images{m.before_image ? &*m.before_image : nullptr, after ? &*after : nullptr};
    for (auto& e : entries) {
      if (auto* v = std::get_if<VectorFlushIndex>(&e.index)) {
        VELK_TRY(feed_vector(e, *v, m, images));
      } else {
        VELK_TRY(feed_text(e, std::get<TextFlushIndex>(e.index), m, images));
      }
    }
  }
  return entries;
}

}  // namespace velk::search
