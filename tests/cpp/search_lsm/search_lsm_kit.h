#pragma once

// A kit for tests over search LSM states: a memory store behind a fault
// store, a manifest built up in place, text v4 segments written from
// documents, and barrier objects that seal a state. It keeps the states it
// seals valid (signature, events, statistics, descriptor bounds), so the
// reads under test see what a flush would have published.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/node_id.h"
#include "storage/memtable/memtable.h"
#include "storage/record/write_record.h"
#include "storage/search/text_v4_writer.h"
#include "storage/search_lsm/barrier_record.h"
#include "storage/search_lsm/catalog_signature.h"
#include "storage/snapshot/snapshot.h"
#include "storage/store/memory_store.h"
#include "storage/store/testing/fault_store.h"
#include "storage/text/bm25.h"

namespace velk::search_lsm::testing {

// Ids that sort as `n` does.
inline NodeId nid(uint64_t n) {
  Uuid::Bytes b{};
  b[0] = 0x42;
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return NodeId(b);
}

inline Uuid fresh_uuid() { return Uuid::new_v7(); }

using velk::testing::FaultStore;
using velk::testing::StoreOp;

// A path no other object of the process had: the process-wide range cache
// keys pages by path and ETag, and every memory store numbers ETags from 1.
inline std::string unique_relative_path(std::string_view suffix) {
  static std::atomic<uint64_t> n{0};
  return fmt::format("sst/level0/object-{}.{}", n++, suffix);
}

struct StoreKit {
  std::shared_ptr<InMemoryStore> memory = InMemoryStore::create();
  std::shared_ptr<FaultStore> store = std::make_shared<FaultStore>(memory);
  StoreHandle handle{store, "", "ns"};
  Manifest manifest;
  MemtableMap memtable;

  StoreKit() { manifest.label_dict = LabelDict::from_names({"Doc", "Other"}); }

  // Stores `bytes` under a fresh relative path and returns the path.
  std::string put(const std::string& bytes, std::string_view suffix = "bin") {
    const std::string relative = unique_relative_path(suffix);
    EXPECT_TRUE(memory->put(ObjectPath::from_text("ns/" + relative), Bytes(std::string(bytes))));
    return relative;
  }
  std::string object(const SstDescriptor& sst) const {
    auto got = memory->get(ObjectPath::from_text("ns/" + sst.path));
    EXPECT_TRUE(got.has_value());
    return got ? std::string(got->payload.view()) : std::string();
  }
  void replace(const SstDescriptor& sst, const std::string& bytes) {
    EXPECT_TRUE(memory->put(ObjectPath::from_text("ns/" + sst.path), Bytes(std::string(bytes))));
  }
  void remove(const SstDescriptor& sst) {
    EXPECT_TRUE(memory->delete_object(ObjectPath::from_text("ns/" + sst.path)).has_value());
  }
  SstDescriptor* sst(const Uuid& id) {
    for (auto& s : manifest.ssts) {
      if (s.id == id) return &s;
    }
    return nullptr;
  }

  // Memtable entries for the search entry's scan.
  void upsert(const NodeId& id, uint64_t lsn, std::vector<uint32_t> labels) {
    auto bytes = NodeWriteRecord{{}, 1, std::move(labels)}.to_json();
    ASSERT_TRUE(bytes.has_value());
    memtable.insert(MemKey::node(id), lsn, *bytes);
  }
  void tombstone(const NodeId& id, uint64_t lsn) { memtable.insert(MemKey::node(id), lsn, nullptr); }

  Snapshot snapshot() const {
    auto resolved = std::make_shared<ResolvedManifest>();
    resolved->manifest = manifest;
    resolved->sst_index = std::make_shared<SstIndex>(SstIndex::build(manifest));
    return Snapshot::new_with_caches(resolved, memtable, handle);
  }
};

// A fresh building state of the index.
inline SearchLsmState new_state(SearchLsmKind kind, std::string name) {
  SearchLsmState s;
  s.index_name = std::move(name);
  s.kind = kind;
  s.generation_id = fresh_uuid();
  return s;
}

// Segments bind the state's signature into their footers: take it from the
// index declaration before the first segment is written.
inline void bind_signature(const StoreKit& kit, SearchLsmState& state) {
  if (state.catalog_signature.empty()) {
    state.catalog_signature = search_lsm_catalog_signature(kit.manifest, state.kind, state.index_name).value_or("");
  }
}

// Adds the segment's descriptor to the manifest and the reference to the
// state, owning the next event.
inline void attach_segment(StoreKit& kit, SearchLsmState& state, SearchSegmentRef ref, const std::string& object,
                           KindSpecificStats stats) {
  SstDescriptor d;
  d.id = ref.sst_id;
  d.kind = state.kind == SearchLsmKind::Vector ? SstKind::VectorGraph : SstKind::TextIndex;
  d.scope = state.index_name;
  d.path = kit.put(object);
  d.size_bytes = object.size();
  d.row_count = ref.mutation_count;
  d.min_lsn = ref.min_lsn;
  d.max_lsn = ref.max_lsn;
  d.kind_specific = std::move(stats);
  kit.manifest.ssts.push_back(d);
  state.segments.push_back(std::move(ref));
}

// Makes the state active and proves it with a barrier object.
inline void seal(StoreKit& kit, SearchLsmState& state) {
  state.status = SearchLsmStatus::Active;
  bind_signature(kit, state);
  state.next_event_seq = state.segments.empty() ? 0 : state.segments.back().event_ranges.back().end;
  state.base_frontier.reset();
  if (!state.segments.empty() && state.segments[0].role == SearchSegmentRole::Base) {
    state.base_frontier = state.segments[0].event_ranges[0].end;
  }
  const Uuid barrier = fresh_uuid();
  state.compat_barrier_sst_id = barrier;
  auto bytes = encode_barrier_record(state);
  ASSERT_TRUE(bytes.has_value());
  const std::string object(bytes->begin(), bytes->end());
  kit.manifest.ssts.push_back(new_barrier_output(state, barrier, 0, kit.put(object, "slb"), object.size()));
  kit.manifest.search_lsm.push_back(state);
}

// ---- text ----

struct TextDoc {
  NodeId id;
  uint64_t lsn = 0;
  std::vector<std::string> tokens;
  std::vector<std::pair<std::string, NativeFilterValue>> filters;
};

// The indexed corpus: the newest live document of every node.
using TextCorpus = std::map<NodeId, TextDoc>;

inline void declare_text_index(StoreKit& kit, const std::string& name) {
  kit.manifest.text_indexes.push_back(TextIndexDescriptor{name, "Doc", {"body"}});
  kit.manifest.schema.labels["Doc"].name = "Doc";
}

inline uint64_t fingerprint_of(const TextDoc& d) { return 1000003 * d.lsn + d.tokens.size(); }

inline text_v4::TextV4TokenPayload payload_of(const TextDoc& d) {
  return {d.tokens, d.filters, fingerprint_of(d)};
}

inline uint64_t next_event(const SearchLsmState& state) {
  return state.segments.empty() ? 0 : state.segments.back().event_ranges.back().end;
}

// A text v4 segment of the state: a base of `docs`, or a delta applying
// `changes` (a document, or nothing for a deletion) to `corpus`, which is
// updated.
inline SearchSegmentRef add_text_segment(StoreKit& kit, SearchLsmState& state, TextCorpus& corpus, bool base,
                                         std::vector<std::pair<NodeId, std::optional<TextDoc>>> changes,
                                         uint64_t delete_lsn, std::vector<std::string> filters = {},
                                         text_v4::TextV4WriteParams params = {}) {
  std::sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  bind_signature(kit, state);
  text_v4::TextV4SegmentSetup setup;
  setup.lineage = search::SearchSegmentLineage::of(state);
  setup.sst_id = fresh_uuid();
  setup.role = base ? SearchSegmentRole::Base : SearchSegmentRole::Delta;
  const uint64_t e = next_event(state);
  setup.event_ranges = {{e, e + 1}};
  setup.filter_properties = std::move(filters);
  std::vector<text_v4::TextV4SegmentEntry> entries;
  std::map<std::string, int64_t> df;
  auto count = [&](const TextDoc& d, int64_t sign) {
    for (const auto& t : std::set<std::string>(d.tokens.begin(), d.tokens.end())) df[t] += sign;
    setup.document_delta += sign;
    setup.total_length_delta += sign * static_cast<int64_t>(d.tokens.size());
  };
  for (auto& [id, doc] : changes) {
    auto old = corpus.find(id);
    if (old != corpus.end()) {
      count(old->second, -1);
      corpus.erase(old);
    }
    if (doc) {
      count(*doc, +1);
      entries.push_back({id, doc->lsn, payload_of(*doc)});
      corpus[id] = *doc;
    } else {
      entries.push_back({id, delete_lsn, std::nullopt});
    }
  }
  for (const auto& [t, d] : df) {
    if (d != 0) setup.term_df_deltas[t] = d;
  }
  auto written = text_v4::write_segment(setup, entries, params);
  EXPECT_TRUE(written.has_value()) << written.error().to_string();
  EXPECT_TRUE(written->has_value());
  SearchSegmentRef ref = (*written)->segment;
  attach_segment(kit, state, ref, (*written)->object, KindSpecificStats{KindSpecificStats::TextIndex{}});
  return ref;
}

inline SearchSegmentRef add_text_base(StoreKit& kit, SearchLsmState& state, TextCorpus& corpus,
                                      const std::vector<TextDoc>& docs, std::vector<std::string> filters = {},
                                      text_v4::TextV4WriteParams params = {}) {
  std::vector<std::pair<NodeId, std::optional<TextDoc>>> changes;
  for (const auto& d : docs) changes.emplace_back(d.id, d);
  return add_text_segment(kit, state, corpus, true, std::move(changes), 0, std::move(filters), params);
}

struct ModelHit {
  NodeId id;
  double score;
};

// BM25 over the logical corpus, terms summed in ascending order; best
// first, ties by NodeId. Plain terms only.
inline std::vector<ModelHit> brute_force(const TextCorpus& corpus, const std::vector<std::string>& query) {
  const std::set<std::string> terms(query.begin(), query.end());
  uint64_t total = 0;
  std::map<std::string, uint64_t> df;
  for (const auto& [id, d] : corpus) {
    total += d.tokens.size();
    for (const auto& t : std::set<std::string>(d.tokens.begin(), d.tokens.end())) ++df[t];
  }
  const uint64_t n = corpus.size();
  const double avg = static_cast<double>(total) / static_cast<double>(n);
  std::vector<ModelHit> out;
  for (const auto& [id, d] : corpus) {
    double score = 0.0;
    for (const auto& t : terms) {
      const uint64_t tf = static_cast<uint64_t>(std::count(d.tokens.begin(), d.tokens.end(), t));
      if (tf == 0) continue;
      score += text::bm25_term_score(tf, d.tokens.size(), avg, text::bm25_idf(n, df[t]));
    }
    if (score > 0.0) out.push_back({id, score});
  }
  std::sort(out.begin(), out.end(),
            [](const ModelHit& a, const ModelHit& b) { return a.score > b.score || (a.score == b.score && a.id < b.id); });
  return out;
}

}  // namespace velk::search_lsm::testing
