#include "storage/search_lsm/base_from_delta.h"

#include <algorithm>

#include "core/byte_codec.h"
#include "core/env.h"
#include "core/env_version.h"
#include "core/profile.h"
#include "core/runtime/runtime.h"
#include "storage/search/spool_io.h"
#include "storage/search/text_v4_assembly.h"
#include "storage/search/text_v4_frame_reuse.h"
#include "storage/search_lsm/search_index_helpers.h"
#include "storage/search_lsm/text_delta_source.h"
#include "storage/store/range_source.h"

namespace velk {

namespace {

constexpr std::uint64_t kFromDeltaCopyChunk = 8u << 20;

// Whether dictionary block `i` of the verified delta, its entries
// `entries`, is what the base's builder writes for the same documents: df
// equal to its postings, posting blocks cut only by count, the block cut
// only by count, all within the rebuild's per-record limit.
bool entries_as_base(const text_v4::TextV4Segment& object, const search::IndexBuildConfig& config,
                     std::uint64_t record_limit, std::size_t i, const text_v4::DictionaryBlock& entries) {
  const auto& blocks = object.footer.dictionary_blocks;
  const text_v4::TextV4DictionaryBlockRef& dir = blocks[i];
  const std::uint64_t per_block = config.posting_block_documents;
  if (dir.term_count == 0 || dir.term_count > config.dictionary_block_terms) return false;
  if (i + 1 != blocks.size() && dir.term_count != config.dictionary_block_terms) return false;
  // The dictionary writer's running estimate of the block.
  std::uint64_t estimate = 8;
  for (const text_v4::TextV4TermEntry& e : entries) {
    byte_codec::ByteWriter w;
    e.encode(w);
    estimate = byte_codec::saturating_add(estimate, w.size() + 64);
    if (e.live_df == 0 || e.delta_df < 0 || static_cast<std::uint64_t>(e.delta_df) != e.live_df) return false;
    for (std::size_t b = 0; b < e.posting_blocks.size(); ++b) {
      const text_v4::TextV4PostingBlockRef& ref = e.posting_blocks[b];
      if (ref.document_count == 0 || ref.document_count > per_block) return false;
      if (b + 1 != e.posting_blocks.size() && ref.document_count != per_block) return false;
      if (ref.block.raw_len > record_limit) return false;
    }
  }
  return estimate <= record_limit;
}

// entries_as_base over block `i` decoded from the object.
bool block_as_base(const text_v4::TextV4Segment& object, const search::IndexBuildConfig& config,
                   std::uint64_t record_limit, std::size_t i) {
  auto entries = text_v4::decode_dictionary_block(object, i);
  if (!entries) return false;
  return entries_as_base(object, config, record_limit, i, **entries);
}

// Directory bytes the base's builder keeps resident for block i. Their
// running sum never falls: the budget holds every prefix when it holds all.
std::uint64_t resident_directory_bytes(const std::vector<text_v4::TextV4DictionaryBlockRef>& blocks, std::size_t i) {
  return byte_codec::saturating_add(88, blocks[i].first_term.size() + blocks[i].last_term.size());
}

// Every term of the verified delta as the base's builder writes it, block
// after block.
bool from_delta_terms_as_base(const text_v4::TextV4Segment& object, const search::IndexBuildConfig& config,
                              std::uint64_t record_limit) {
  const auto& blocks = object.footer.dictionary_blocks;
  std::uint64_t resident = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    resident = byte_codec::saturating_add(resident, resident_directory_bytes(blocks, i));
    if (resident > config.memory_budget_bytes / 8) return false;
    if (!block_as_base(object, config, record_limit, i)) return false;
  }
  return true;
}

// Slices of at least this many dictionary blocks or document records go to
// one task of the pooled open.
constexpr std::size_t kOpenSliceBlocks = 4;
constexpr std::size_t kOpenSliceDocuments = 2048;

// Document records [begin, end) of the table at `raw` into their slots of
// `documents`, their tokens added to `tokens`; false at a record that does
// not decode.
bool decode_documents(const std::uint8_t* raw, std::size_t begin, std::size_t end,
                      std::vector<text_v4::TextV4DocumentRecord>& documents, std::uint64_t& tokens) {
  for (std::size_t i = begin; i < end; ++i) {
    auto record = text_v4::TextV4DocumentRecord::decode({raw + i * text_v4::kDocumentRecordLen, text_v4::kDocumentRecordLen});
    if (!record) return false;
    tokens += record->token_count;
    documents[i] = *record;
  }
  return true;
}

bool copy_chunks() {
  return env::per_environment([] { return env::exactly_one(std::string(kBaseFromDeltaCopyChunksVar)); });
}

bool open_serially() {
  return env::per_environment([] { return env::exactly_one(std::string(kBaseFromDeltaOpenSeriallyVar)); });
}

bool frames_first() {
  return env::per_environment([] { return env::exactly_one(std::string(kBaseFromDeltaFramesFirstVar)); });
}

}  // namespace

std::unique_ptr<BaseFromDelta> BaseFromDelta::open(const PhysicalSearchLsmPlan& plan, const StoreHandle& store,
                                                   const std::vector<std::string>& filter_properties,
                                                   const search::IndexBuildConfig& config) {
  profile::TimedScope timed("compaction::base_from_delta_open");
  const SearchLsmState& state = plan.state;
  if (plan.start_segment != 0 || state.segments.size() != 1 || plan.selected_descriptors.size() != 1) return nullptr;
  const SearchSegmentRef& segment = state.segments[0];
  if (segment.role != SearchSegmentRole::Delta || segment.format != SearchSegmentFormat::TextV4) return nullptr;
  if (segment.suppress_count != 0 || segment.mutation_count == 0 ||
      segment.mutation_count != segment.live_payload_count || segment.equal_lsn_conflict_count != 0) {
    return nullptr;
  }
  // Filter blocks are laid out under the builder's budget; not proven here.
  if (!filter_properties.empty() || !segment.complete_filter_properties.empty()) return nullptr;
  // The objects do not record their level; every writer compresses at this one.
  if (config.block_zstd_level != text_v4::kFrameReuseLevel) return nullptr;

  // Read whole once when it fits the build's share, which this road leaves
  // to it (the builder gets nothing); else through the range cache. Every
  // frame is checked against its reference before the copy is taken; the
  // postings are the writer's, already checked when written.
  const SstDescriptor& descriptor = plan.selected_descriptors[0];
  std::shared_ptr<RangeSource> reader;
  if (descriptor.size_bytes <= config.memory_budget_bytes) {
    auto got = store.store->get(search_lsm::search_object_path(store, descriptor));
    if (!got || got->payload.size() != descriptor.size_bytes) return nullptr;
    reader = std::make_shared<BufferRangeSource>(shared_buffer_of(got->payload));
  } else {
    auto pinned = open_compaction_source(store, descriptor);
    if (!pinned) return nullptr;
    reader = std::move(*pinned);
  }
  const bool pooled = config.pool && !open_serially();
  // With a pool the frames, most of the open's work, are left to check
  // beside the merge: the base is not written until they hold.
  const bool frames_later = pooled && !frames_first();
  std::vector<text_v4::TextV4BlockRef> frames;
  const std::uint64_t record_limit = text_v4::external_record_limit(config.memory_budget_bytes);
  // Whether the terms are the base's, told by the walk's own decodes of the
  // dictionary blocks on that road.
  bool walked_as_base = true;
  const DictionaryBlockVisitor as_base = [&](const text_v4::TextV4Segment& object, std::size_t i,
                                             const text_v4::DictionaryBlock& entries) {
    if (walked_as_base) walked_as_base = entries_as_base(object, config, record_limit, i, entries);
  };
  auto source =
      frames_later
          ? verify_text_delta_object_but_frames(state, segment, descriptor, std::move(reader), frames, as_base)
          : verify_text_delta_object(state, segment, descriptor, std::move(reader), false, config.pool);
  if (!source || !walked_as_base) return nullptr;
  const text_v4::TextV4Footer& footer = source->object->footer;
  if (!footer.filter_properties.empty() || footer.document_table.count != segment.mutation_count) return nullptr;

  auto out = std::make_unique<BaseFromDelta>();
  out->object_ = source->object;
  out->record_limit_ = record_limit;
  out->spool_dir_ = config.spool_dir;
  const text_v4::TextV4DocumentTableRef& table = footer.document_table;
  if (table.length != table.count * text_v4::kDocumentRecordLen) return nullptr;
  auto bytes = out->object_->source->read_range(table.offset, table.offset + table.length);
  if (!bytes || bytes->size() != table.length) return nullptr;
  const auto* raw = reinterpret_cast<const std::uint8_t*>(bytes->view().data());
  bool terms_as_base = true;
  if (!pooled) {
    out->documents_.resize(static_cast<std::size_t>(table.count));
    if (!decode_documents(raw, 0, out->documents_.size(), out->documents_, out->tokens_)) return nullptr;
  } else {
    // The document records and the dictionary blocks are decoded side by
    // side: each slice only reads the object and writes its own slots, so
    // the documents and the answer are the serial open's. The walk has
    // already seen every block when it left the frames for later.
    const std::vector<text_v4::TextV4DictionaryBlockRef>& blocks = footer.dictionary_blocks;
    std::uint64_t resident = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      resident = byte_codec::saturating_add(resident, resident_directory_bytes(blocks, i));
    }
    if (resident > config.memory_budget_bytes / 8) return nullptr;
    const std::size_t n = static_cast<std::size_t>(table.count);
    const std::size_t lanes = std::max<std::size_t>(1, config.pool->worker_count());
    const std::size_t doc_slices = std::clamp<std::size_t>(n / kOpenSliceDocuments, 1, lanes);
    const std::size_t block_slices =
        frames_later ? 0 : std::clamp<std::size_t>(blocks.size() / kOpenSliceBlocks, 1, lanes);
    out->documents_.resize(n);
    // Per slice: documents first, then blocks; 1 when it ran and held.
    std::vector<char> held(doc_slices + block_slices, 0);
    std::vector<char> ran(held.size(), 0);
    std::vector<std::uint64_t> tokens(doc_slices, 0);
    BaseFromDelta& o = *out;
    const text_v4::TextV4Segment& object = *o.object_;
    const std::uint64_t limit = o.record_limit_;
    const auto run = [&](std::size_t t) {
      if (t < doc_slices) {
        if (!decode_documents(raw, n * t / doc_slices, n * (t + 1) / doc_slices, o.documents_, tokens[t])) return;
      } else {
        const std::size_t b = t - doc_slices;
        for (std::size_t i = blocks.size() * b / block_slices, end = blocks.size() * (b + 1) / block_slices; i < end;
             ++i) {
          if (!block_as_base(object, config, limit, i)) return;
        }
      }
      held[t] = 1;
    };
    {
      runtime::TaskGroup group(*config.pool, lanes, true);
      for (std::size_t t = 0; t < held.size(); ++t) {
        group.spawn([&, t] {
          run(t);
          ran[t] = 1;
        });
      }
    }
    for (std::size_t t = 0; t < held.size(); ++t) {
      // A slice a stopping pool dropped runs here.
      if (!ran[t]) run(t);
      if (!held[t]) {
        if (t < doc_slices) return nullptr;
        terms_as_base = false;
      }
    }
    for (std::uint64_t t : tokens) out->tokens_ += t;
  }
  // No earlier image: the signed changes are the documents' own counts.
  if (footer.document_count != static_cast<std::int64_t>(table.count) ||
      footer.total_length != static_cast<std::int64_t>(out->tokens_)) {
    return nullptr;
  }
  if (!pooled) terms_as_base = from_delta_terms_as_base(*out->object_, config, out->record_limit_);
  if (!terms_as_base) return nullptr;
  if (frames_later) {
    const std::size_t n = frames.size();
    // No more tasks than cores: more only crowd out the merge beside them.
    out->frames_ = std::make_shared<PostingFrameCheck>(out->object_, std::move(frames), n, *config.pool, true,
                                                       runtime::usable_cpus());
  }
  return out;
}

bool BaseFromDelta::frames_hold() {
  if (!frames_ || !frames_->first_bad()) return true;
  disprove();
  return false;
}

StorageError base_from_delta_disproved() {
  return StorageError::precondition("text base rebuild cannot take the replaced delta's regions");
}

BaseFromDelta::Match BaseFromDelta::match(const NodeId& node_id, std::uint64_t lsn) {
  if (next_ == documents_.size() || node_id < documents_[next_].node_id) return Match::Absent;
  if (documents_[next_].node_id != node_id || documents_[next_].lsn != lsn) return Match::Broken;
  ++next_;
  return Match::Same;
}

StorageResult<text_v4::TextV4Artifact> BaseFromDelta::write(const SearchLsmState& state, const Uuid& segment_id,
                                                            const std::vector<SearchEventRange>& event_ranges) {
  profile::TimedScope timed("compaction::base_from_delta_write");
  const text_v4::TextV4Footer& footer = object_->footer;
  SpoolFile file = VELK_TRY(search::create_spool_file(spool_dir_));
  text_v4::FileSink sink(file.fd(), 0);
  const bool copied = copy_chunks();
  for (std::uint64_t at = 0; at < object_->footer_start; at += kFromDeltaCopyChunk) {
    const std::uint64_t end = std::min(object_->footer_start, at + kFromDeltaCopyChunk);
    if (copied) {
      auto bytes = VELK_TRY(object_->source->read_range(at, end));
      if (bytes.size() != end - at) return std::unexpected(StorageError::invariant("text base delta range came back short"));
      VELK_TRY(sink.write(bytes.view()));
      continue;
    }
    // A delta held whole lends its bytes: a fresh copy of each chunk cost
    // its page faults and a pass over the object.
    const ByteRange range{at, end};
    StorageResult<void> wrote;
    VELK_TRY(object_->source->read_ranges_into({&range, 1}, [&](std::size_t, std::string_view bytes) {
      if (bytes.size() != end - at) {
        wrote = std::unexpected(StorageError::invariant("text base delta range came back short"));
        return;
      }
      wrote = sink.write(bytes);
    }));
    VELK_TRY(wrote);
  }
  if (!frames_hold()) return std::unexpected(base_from_delta_disproved());
  const text_v4::SegmentIdentity identity{search::SearchSegmentLineage::of(state), segment_id, false, event_ranges};
  auto segment = VELK_TRY(text_v4::write_footer(sink, identity, footer.wire.version_table, footer.document_count,
                                                footer.total_length, footer.document_table, footer.postings_region,
                                                footer.dictionary_blocks, footer.filter_properties, record_limit_));
  VELK_TRY(sink.flush());
  const std::uint64_t length = sink.position();
  VELK_TRY(search::seek_to(file.fd(), 0));
  return text_v4::TextV4Artifact{std::move(segment), std::move(file), length, {}, documents_.front().node_id,
                                 documents_.back().node_id};
}

}  // namespace velk
